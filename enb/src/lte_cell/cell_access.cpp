// Cell access settings of an LTE cell at run time (barring, p-Max, IMS
// emergency support, identity), the access-class and extended access
// barring objects of SIB2 and SIB14 (TS 36.331 6.3.1), and the wake-up
// signal settings of bandwidth-reduced and NB-IoT cells.
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_cell/plmn_info.h"
#include "libcutils/alloc.h"
#include "nas/rrc_log.h"

#include <stdint.h>
#include <string.h>

namespace
{

// Reads a string of @p n characters '0'/'1' (spaces skipped when
// @p skip_spaces) into the value, first character most significant.
// @return 0, or -1
int
bits_of(const char *s, int n, int skip_spaces, uint32_t *out)
{
    uint32_t v = 0;
    int k = 0;
    for (; s && *s; s++) {
        if (skip_spaces && *s == ' ')
            continue;
        if ((*s != '0' && *s != '1') || k == n)
            return -1;
        v = v << 1 | (uint32_t)(*s - '0');
        k++;
    }
    if (k != n)
        return -1;
    *out = v;
    return 0;
}

bool
plmn_lists_equal(const PlmnEntry *a, int na, const PlmnEntry *b, int nb)
{
    return na == nb && (na == 0 || memcmp(a, b, sizeof(PlmnEntry) * (size_t)na) == 0);
}

} // namespace

int
parse_cell_access_options(LteCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    int barred = cm->cell_barred;
    if (json_object_get(obj, "cell_barred") && parse_cell_barred(obj, &barred) < 0)
        return -1;
    int p_max = cm->p_max;
    if (json_object_get(obj, "p_max") && json_get_int_range(obj, "p_max", -30, 33, &p_max) < 0)
        return -1;
    int ims = cell->ims_emergency_support, ecall = cell->ecall_over_ims_support;
    if (json_get_bool_opt(obj, "ims_emergency_support", ims, &ims) < 0 ||
        json_get_bool_opt(obj, "ecall_over_ims_support", ecall, &ecall) < 0)
        return -1;

    PlmnEntry *plmns = nullptr;
    int n_plmns = 0, has_plmns = 0;
    PlmnInfo *l5 = nullptr;
    int n5 = 0, has_5gc = 0;
    int tac = cm->tac, identity = (int)cm->cell_identity;
    if (JSONValue *x = json_object_get(obj, "experimental")) {
        int rc = 0;
        if (json_object_get(x, "plmn_list") && cm->plmn_count > 0) {
            rc = parse_plmn_list(x, &plmns, &n_plmns);
            has_plmns = rc == 0;
        }
        if (rc == 0)
            rc = json_get_int_range_opt(x, "tac", 0, 65535, tac, &tac);
        if (rc == 0)
            rc = json_get_int_range_opt(x, "cell_identity", 0, 268435455, identity, &identity);
        if (rc == 0 && json_object_get(x, "plmn_list_5gc")) {
            int n_plmn = 0;
            rc = enb_parse_plmn_info_list(x, "plmn_list_5gc", PLMN_INFO_MODE_LTE, &l5, &n5, &n_plmn,
                                          nullptr);
            has_5gc = rc == 0;
        }
        if (rc < 0) {
            tvk_free(plmns);
            enb_free_plmn_info_list(l5, n5);
            return -1;
        }
    }

    const bool id_changed =
            (has_plmns && !plmn_lists_equal(plmns, n_plmns, cm->plmn_list, cm->plmn_count)) ||
            has_5gc || tac != cm->tac || (uint32_t)identity != cm->cell_identity;
    const bool changed = id_changed || barred != cm->cell_barred || p_max != cm->p_max ||
                         ims != cell->ims_emergency_support ||
                         ecall != cell->ecall_over_ims_support;
    if (!changed) {
        tvk_free(plmns);
        enb_free_plmn_info_list(l5, n5);
        return 0;
    }
    cm->cell_barred = barred;
    cm->p_max = (int8_t)p_max;
    cell->ims_emergency_support = (uint8_t)ims;
    cell->ecall_over_ims_support = (uint8_t)ecall;
    cm->tac = (uint16_t)tac;
    cm->cell_identity = (uint32_t)identity;
    if (has_plmns) {
        tvk_free(cm->plmn_list);
        cm->plmn_list = plmns;
        cm->plmn_count = n_plmns;
    }
    if (has_5gc) {
        enb_free_plmn_info_list(cm->plmn_5gc, cm->plmn_5gc_count);
        cm->plmn_5gc = l5;
        cm->plmn_5gc_count = n5;
    }
    if (cell->sib_enable && cell->bcch.msg)
        bcch_start_si_modification(cell, &cell->bcch, id_changed);
    if (cell->br_enabled && cell->bcch_br.msg)
        bcch_start_si_modification(cell, &cell->bcch_br, id_changed);
    return 0;
}

int
parse_ac_barring_config(const JSONValue *obj, LteRrc_AC_BarringConfig *out)
{
    static const int16_t factors[16] = {0,  5,  10, 15, 20, 25, 30, 40,
                                        50, 60, 70, 75, 80, 85, 90, 95};
    static const int16_t times[8] = {4, 8, 16, 32, 64, 128, 256, 512};
    int f = 0, t = 0;
    if (json_get_enum_int(obj, "ac_BarringFactor", factors, 16, &f) < 0 ||
        json_get_enum_int(obj, "ac_BarringTime", times, 8, &t) < 0)
        return -1;
    const char *s = nullptr;
    if (json_get_string_field(obj, "ac_BarringForSpecialAC", &s) < 0)
        return -1;
    uint32_t bits = 0;
    if (bits_of(s, 5, 1, &bits) < 0) {
        json_error(json_object_get(obj, "ac_BarringForSpecialAC"),
                   "invalid ac_BarringForSpecialAC (expecting 5 bits)");
        return -1;
    }
    out->ac_BarringFactor = (uint32_t)f;
    out->ac_BarringTime = (uint32_t)t;
    // Allocated the first time, reused afterwards.
    ASN1BitString *b = &out->ac_BarringForSpecialAC;
    if (!b->buf) {
        b->buf = static_cast<uint8_t *>(asn1_mallocz(1));
        if (!b->buf)
            return -1;
    }
    b->len = 5;
    b->buf[0] = (uint8_t)(bits << 3);
    return 0;
}

int
parse_eab_config(const JSONValue *obj, LteRrc_EAB_Config_r11 *out)
{
    int cat = 0;
    if (json_get_enum(obj, &cat, "category", "a", 0, "b", 1, "c", 2, (const char *)nullptr) < 0)
        return -1;
    const char *s = nullptr;
    if (json_get_string_field(obj, "barring_bitmap", &s) < 0)
        return -1;
    uint32_t bits = 0;
    if (bits_of(s, 10, 0, &bits) < 0) {
        json_error(json_object_get(obj, "barring_bitmap"),
                   "invalid barring_bitmap (expecting 10 bits)");
        return -1;
    }
    out->eab_Category_r11 = (uint32_t)cat;
    asn1_free(out->eab_BarringBitmap_r11.buf);
    out->eab_BarringBitmap_r11 = {};
    if (set_bit_string(&out->eab_BarringBitmap_r11, 10, bits) < 0)
        return -1;
    return 0;
}

int
parse_wus_config(const JSONValue *obj, WusConfig *w, int br)
{
    memset(w, 0, sizeof(*w));
    w->time_offset = 255;
    w->group_mode = 1;
    w->resources = 1;
    JSONValue *wc = json_object_get(obj, "wus_config");
    if (!wc)
        return 0;
    int v = 0;
    if (json_get_enum_opt(wc, &v, "time_offset", 255, "0", 255, "40", 0, "80", 1, "160", 2, "240",
                          3, (const char *)nullptr) < 0)
        return -1;
    w->time_offset = (uint8_t)v;
    if (json_get_enum_opt(wc, &v, "num_po", 0, "1", 0, "2", 1, "4", 2, (const char *)nullptr) < 0)
        return -1;
    w->num_po = (uint8_t)v;
    if (br) {
        if (json_get_enum_opt(wc, &v, "freq_location", 0, "0", 0, "2", 2, "4", 4,
                              (const char *)nullptr) < 0)
            return -1;
    } else {
        if (json_get_enum_opt(wc, &v, "num_drx_cycles_relaxed", 0, "1", 0, "2", 1, "4", 2, "8", 3,
                              (const char *)nullptr) < 0)
            return -1;
    }
    w->freq_location = (uint8_t)v;
    if (w->time_offset != 255) {
        static const int16_t reps[11] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
        if (json_get_enum_int_opt(wc, "max_num_rep", reps, br ? 6 : 11, 1, &v) < 0)
            return -1;
        w->max_rep = (uint8_t)v;
    }
    JSONValue *groups = json_object_get(wc, "groups");
    if (groups) {
        int n = 0;
        if (json_get_array_len_range(groups, 1, 1, &n) < 0)
            return -1;
        static const int16_t thresholds[8] = {20, 30, 40, 50, 60, 70, 80, 90};
        if (json_get_enum_int(json_array_get(groups, 0), "prob_threshold", thresholds, 8, &v) < 0)
            return -1;
        w->prob_threshold = (uint8_t)v;
        if (json_get_int_range(wc, "resources", 1, 2, &v) < 0)
            return -1;
        w->resources = (uint8_t)v;
        w->group_mode = 2;
    }
    return 0;
}

int
sib_sched_list_find_sib25(const BcchSched *b, int *index)
{
    for (int k = 0; k < b->n_sched_sibs; k++) {
        if (b->sched_sibs[k].msg &&
            asn1_find_ext_member(b->sched_sibs[k].msg, SIB_POS_SIB25, nullptr)) {
            *index = k;
            return 1;
        }
    }
    return 0;
}

namespace
{

// si-Periodicity of SIB25 in radio frames: rf8 .. rf512.
constexpr int16_t kSib25Periodicity[7] = {8, 16, 32, 64, 128, 256, 512};
constexpr int kSib25DefaultPeriodicity = 2; // 32 frames

// PLMNs a per-PLMN barring list may name: the longer of the cell's EPC and
// 5GC PLMN lists of SIB1 (at most 6).
int
sib25_plmn_count(const LteCell *cell)
{
    const CellCommon *cm = &cell->cell_common;
    int n_5gc = 0;
    for (int g = 0; g < cm->plmn_5gc_count; g++)
        n_5gc += cm->plmn_5gc[g].id_count;
    int n = cm->plmn_count > n_5gc ? cm->plmn_count : n_5gc;
    return n > 6 ? 6 : n;
}

} // namespace

int
parse_sib25_config(LteCell *cell, const JSONValue *obj)
{
    const JSONValue *uac = json_object_get(obj, "uac_barring_info");
    if (!uac || json_get_type(uac) != JSON_TYPE_OBJECT) {
        json_error(obj, "expecting 'uac_barring_info' object");
        return -1;
    }
    // The parser reads over a copy of the current settings: a refused
    // object leaves the cell's own untouched.
    NrUacBarring *u = nullptr;
    const NrUacBarring *cur = cell->sib25_uac;
    if (cur) {
        u = static_cast<NrUacBarring *>(tvk_malloc(sizeof(NrUacBarring)));
        if (!u) {
            json_error(obj, "out of memory");
            return -1;
        }
        memcpy(u, cur, sizeof(*u));
    }
    if (nr_parse_uac_barring_info(uac, &u, sib25_plmn_count(cell), cur ? cur->set_count : 0) < 0)
        return -1;
    int per = cell->sib25_present ? cell->sib25_si_periodicity : kSib25DefaultPeriodicity;
    if (json_object_get(obj, "si_periodicity") &&
        json_get_enum_int(obj, "si_periodicity", kSib25Periodicity, 7, &per) < 0) {
        nr_uac_barring_release(u);
        return -1;
    }
    nr_uac_barring_release(cell->sib25_uac);
    cell->sib25_uac = u;
    cell->sib25_si_periodicity = (int8_t)per;
    cell->sib25_present = 1;
    return 0;
}
