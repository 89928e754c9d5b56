// System information of a standalone NR cell: SI scheduling parameters and
// SI messages, SIB9 and SIB10 built by the cell, RRC timers and constants,
// UAC barring, connection-establishment failure control, and the remote
// SIB update that makes changes pending until the next modification period.
#include "enb/nr_cell/nr_si.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_mbs.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_enc.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

const int16_t nr_si_window_slots[9] = {5, 10, 20, 40, 80, 160, 320, 640, 1280};
const int16_t nr_si_periodicity_rf[7] = {8, 16, 32, 64, 128, 256, 512};

namespace
{

const ASN1Type *const kMsgType = asn1_type_nr_rrc_BCCH_DL_SCH_Message;
const int16_t kModCoeff[4] = {2, 4, 8, 16};
const int16_t kT300[8] = {100, 200, 300, 400, 600, 1000, 1500, 2000};
const int16_t kT310[9] = {0, 50, 100, 200, 500, 1000, 2000, 4000, 6000};
const int16_t kN310[8] = {1, 2, 3, 4, 6, 8, 10, 20};
const int16_t kT311[7] = {1000, 3000, 5000, 10000, 15000, 20000, 30000};
const int16_t kN311[8] = {1, 2, 3, 4, 5, 6, 8, 10};
const int16_t kBarringFactor[16] = {0, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 75, 80, 85, 90, 95};
const int16_t kBarringTime[8] = {4, 8, 16, 32, 64, 128, 256, 512};

// Default paging cycle assumed for the modification period, frames.

[[noreturn]] void
si_oom(void)
{
    config_error_exit("NR system information: out of memory");
}

NrRrc_SystemInformation_IEs *
si_ies(NrRrc_BCCH_DL_SCH_Message *m)
{
    return &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation;
}

// The SIB of @p sib_type in @p m, or null.
NrRrc_SystemInformation_IEs_sib_TypeAndInfo_item *
find_sib(NrRrc_BCCH_DL_SCH_Message *m, int sib_type)
{
    auto *l = &si_ies(m)->sib_TypeAndInfo;
    for (uint64_t i = 0; i < l->count; i++)
        if ((int)l->elems[i].choice == sib_type)
            return &l->elems[i];
    return nullptr;
}

int
get_bits7(const JSONValue *obj, const char *key, uint8_t *out)
{
    const JSONValue *v = json_object_get(obj, key);
    const char *s = v ? json_get_string(v) : nullptr;
    if (!v) {
        json_error(obj, "expecting '%s' field", key);
        return -1;
    }
    if (!s || strlen(s) != 7 || strspn(s, "01") != 7) {
        json_error(v, "%s: expected string of 7 bits", key);
        return -1;
    }
    uint8_t b = 0;
    for (int i = 0; i < 7; i++)
        b = (uint8_t)(b << 1 | (s[i] == '1'));
    *out = b;
    return 0;
}

// A {access_category, info_set_index} array of 1..63 entries.
int
parse_cat_list(const JSONValue *arr, NrUacCatEntry *out, int *count, int sets)
{
    int n;
    if (json_get_array_len_range(arr, 1, NR_UAC_MAX_CATS, &n) < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(arr, i);
        int cat, idx;
        if (json_get_int_range(e, "access_category", 1, 63, &cat) < 0 ||
            json_get_int_range(e, "info_set_index", 1, sets > 0 ? sets : 1, &idx) < 0)
            return -1;
        out[i].access_category = (uint8_t)cat;
        out[i].info_set_index = (uint8_t)idx;
    }
    *count = n;
    return 0;
}

int
parse_info_set(const JSONValue *e, NrUacInfoSet *s)
{
    int v;
    if (json_get_enum_int(e, "barring_factor", kBarringFactor, 16, &v) < 0)
        return -1;
    s->barring_factor = (uint8_t)v;
    if (json_get_enum_int(e, "barring_time", kBarringTime, 8, &v) < 0)
        return -1;
    s->barring_time = (uint8_t)v;
    if (get_bits7(e, "barring_for_access_id", &s->barring_for_access_id) < 0)
        return -1;
    s->ai3_barring_factor = -1;
    if (json_object_get(e, "ai3_barring_factor")) {
        if (json_get_enum_int(e, "ai3_barring_factor", kBarringFactor, 16, &v) < 0)
            return -1;
        s->ai3_barring_factor = (int8_t)v;
    }
    return 0;
}

NrUacBarring *
uac_dup(const NrUacBarring *u)
{
    if (!u)
        return nullptr;
    auto *c = static_cast<NrUacBarring *>(tvk_malloc(sizeof(NrUacBarring)));
    if (!c)
        si_oom();
    memcpy(c, u, sizeof(*c));
    return c;
}

void
sib1_params_free(NrSib1Params *p)
{
    nr_uac_barring_release(p->uac);
    p->uac = nullptr;
    enb_free_plmn_info_list(p->plmn_list, p->plmn_count);
    p->plmn_list = nullptr;
    p->plmn_count = 0;
}

// Deep copy of @p src into @p dst.
void
sib1_params_copy(NrSib1Params *dst, const NrSib1Params *src)
{
    *dst = *src;
    dst->uac = uac_dup(src->uac);
    dst->plmn_list = nullptr;
    if (src->plmn_list) {
        int ok;
        dst->plmn_list = enb_dup_plmn_info_entries(src->plmn_list, src->plmn_count, &ok);
        if (!ok)
            si_oom();
    }
}

} // namespace

int
nr_sib1_params_current(NrSib1Params *out, const NrCell *cell)
{
    sib1_params_copy(out, &cell->si.sib1);
    memcpy(out->p_max, cell->p_max, sizeof(out->p_max));
    out->ss_pbch_block_power = cell->cell_common.manual_ref_signal_power
                                       ? cell->ss_pbch_block_power
                                       : (int8_t)NR_SSB_POWER_AUTO;
    out->use_full_resume_id = cell->rrc_inactive.full_resume_id;
    out->cell_identity = -1;
    return 0;
}

namespace
{

// One `sib_sched_list` element, decoded and checked.
NrRrc_BCCH_DL_SCH_Message *
decode_si_message(JSONValue *e)
{
    void *out = nullptr;
    if (asn1_decode_message_json(e, kMsgType, &out, 1) < 0 || !out)
        json_fatal(e);
    auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(out);
    const char *err = nullptr;
    if (m->message.choice != 0)
        err = "expecting c1 message type";
    else if (m->message.u.c1.choice == 1)
        err = "sib_sched_list array must not contain SIB1";
    else if (m->message.u.c1.u.systemInformation.criticalExtensions.choice != 0)
        err = "not a system information message";
    else if (si_ies(m)->sib_TypeAndInfo.count == 0)
        err = "empty system information message";
    if (err) {
        asn1_free_value(kMsgType, m);
        json_error_fatal(e, "%s", err);
    }
    return m;
}

NrBcchMsg *
append_msg(NrBcchMsg **list, int32_t *count)
{
    auto *l =
            static_cast<NrBcchMsg *>(tvk_realloc(*list, sizeof(NrBcchMsg) * (size_t)(*count + 1)));
    if (!l)
        si_oom();
    *list = l;
    NrBcchMsg *bc = &l[(*count)++];
    memset(bc, 0, sizeof(*bc));
    return bc;
}

void
sib9_rebuild_cb(NrCell *cell, NrBcchMsg *bc, int slot_offset)
{
    asn1_free_value(kMsgType, bc->msg);
    bc->msg = nr_build_sib9(cell, slot_offset);
    if (bc->nb_segments == 1)
        nr_bcch_update_msg(cell->cell_common.enb, bc);
    else
        nr_sib_list_add(cell->cell_common.enb, &bc->nb_segments, &bc->segments, bc->msg);
}

// Periodicity, value tag and area scope of a message entry.
void
read_sched_keys(NrBcchMsg *bc, const JSONValue *o)
{
    bc->si_periodicity =
            (uint8_t)json_get_enum_int_fatal(o, "si_periodicity", nr_si_periodicity_rf, 7);
    bc->value_tag = (uint8_t)json_get_int_range_opt_fatal(o, "si_value_tag", 0, 31, 0);
    bc->area_scope = (uint8_t)json_get_bool_opt_fatal(o, "area_scope", 0);
}

bool
has_network_name(const NrCell *cell)
{
    for (int i = 0; i < cell->plmn_count; i++) {
        const PlmnInfo *pi = &cell->plmn_list[i];
        for (int k = 0; k < pi->id_count; k++)
            for (int j = 0; j < PLMN_INFO_MAX_NPN_IDS; j++)
                if (pi->ids[k].network_names[j])
                    return true;
    }
    return false;
}

// The message of @p list / @p index, its pending copy first.
NrRrc_BCCH_DL_SCH_Message *
sched_msg(NrCell *cell, int list, int index)
{
    NrSiConfig *si = &cell->si;
    return list == 0 ? si->sched_sibs[index].msg : si->sched_sibs_r17[index].msg;
}

} // namespace

/* ---- Messages ---- */

NrRrc_BCCH_DL_SCH_Message *
nr_sib_new(int sib_type)
{
    auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(asn1_new_value(kMsgType));
    if (!m)
        si_oom();
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    m->message.u.c1.u.systemInformation.criticalExtensions.choice = 0;
    auto *l = &si_ies(m)->sib_TypeAndInfo;
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity, 1,
                         1) < 0)
        si_oom();
    l->count = 1;
    l->elems[0].choice = (uint32_t)sib_type;
    return m;
}

int
nr_sib_list_add(EnbCtx *enb, int32_t *nb_segments, NrSiSegment **segments,
                const NrRrc_BCCH_DL_SCH_Message *msg)
{
    uint8_t *buf = nullptr;
    const int len = rrc_encode_pdu(enb, &buf, kMsgType, msg);
    auto *s = static_cast<NrSiSegment *>(
            tvk_realloc(*segments, sizeof(NrSiSegment) * (size_t)(*nb_segments + 1)));
    if (!s)
        si_oom();
    *segments = s;
    s[*nb_segments].buf = buf;
    s[*nb_segments].len = len;
    (*nb_segments)++;
    return len;
}

int
nr_bcch_update_msg(EnbCtx *enb, NrBcchMsg *bc)
{
    TVK_ASSERT(bc->nb_segments == 1);
    uint8_t *buf = nullptr;
    const int len = rrc_encode_pdu(enb, &buf, kMsgType, bc->msg);
    asn1_free(bc->segments[0].buf);
    bc->segments[0].buf = buf;
    bc->segments[0].len = len;
    return len;
}

void
nr_bcch_msg_free(NrBcchMsg *bc)
{
    if (bc->msg)
        asn1_free_value(kMsgType, bc->msg);
    for (int i = 0; i < bc->nb_segments; i++)
        asn1_free(bc->segments[i].buf);
    tvk_free(bc->segments);
    memset(bc, 0, sizeof(*bc));
}

void
nr_sib9_fill(NrRrc_SIB9 *sib9, int64_t utc, int dst, int leap_seconds, int local_offset,
             int reference_time)
{
    NrRrc_SIB9_timeInfo *ti = &sib9->timeInfo;
    sib9->timeInfo_present = 1;
    if (asn1_bigint_set_i64(&ti->timeInfoUTC, utc) < 0)
        si_oom();
    asn1_free(ti->dayLightSavingTime.buf);
    ti->dayLightSavingTime.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    if (!ti->dayLightSavingTime.buf)
        si_oom();
    ti->dayLightSavingTime.buf[0] = (uint8_t)((dst & 3) << 6);
    ti->dayLightSavingTime.len = 2;
    ti->dayLightSavingTime_present = 1;
    ti->leapSeconds_present = 1;
    ti->leapSeconds = leap_seconds;
    ti->localTimeOffset_present = 1;
    ti->localTimeOffset = local_offset;
    sib9->referenceTimeInfo_r16_present = reference_time ? 1 : 0;
    if (reference_time) {
        // GPS time in 10 ms units since 1980-01-06.
        const int64_t t = utc + (int64_t)leap_seconds * 100 - INT64_C(252495360000);
        NrRrc_ReferenceTime_r16 *r = &sib9->referenceTimeInfo_r16.time_r16;
        r->refDays_r16 = (uint32_t)((t / 8640000) % 73000);
        r->refSeconds_r16 = (uint32_t)((t / 100) % 86400);
        r->refMilliSeconds_r16 = (uint32_t)((10 * t) % 1000);
        r->refTenNanoSeconds_r16 = 0;
        sib9->referenceTimeInfo_r16.uncertainty_r16_present = 0;
    }
}

NrRrc_BCCH_DL_SCH_Message *
nr_build_sib9(NrCell *cell, int slot_offset)
{
    NrRrc_BCCH_DL_SCH_Message *m = nr_sib_new(NR_SIB_TYPE_SIB9);
    int dst = 0, local = 0, leap = 0;
    const int64_t utc =
            cell_sib16_time(&cell->cell_common, slot_offset >> cell->mu, &dst, &local, &leap);
    nr_sib9_fill(&si_ies(m)->sib_TypeAndInfo.elems[0].u.sib9, utc, dst, leap, local,
                 cell->si.sib9_reference_time);
    return m;
}

NrRrc_BCCH_DL_SCH_Message *
nr_build_sib10(const NrCell *cell)
{
    if (!has_network_name(cell))
        return nullptr;
    NrRrc_BCCH_DL_SCH_Message *m = nr_sib_new(NR_SIB_TYPE_SIB10);
    NrRrc_SIB10_r16 *s = &si_ies(m)->sib_TypeAndInfo.elems[0].u.sib10_v1610;
    NrRrc_HRNN_List_r16 *l = &s->hrnn_List_r16;
    // One entry per NPN identity (NID or CAG identifier), in SIB1 order.
    for (int i = 0; i < cell->plmn_count; i++) {
        const PlmnInfo *pi = &cell->plmn_list[i];
        for (int k = 0; k < pi->id_count; k++) {
            const PlmnIdentity *id = &pi->ids[k];
            const int n = id->nid_count > 0 ? id->nid_count : id->cag_id_count;
            for (int j = 0; j < n && j < PLMN_INFO_MAX_NPN_IDS && l->count < 12; j++) {
                if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                     &l->capacity, l->count + 1, 1) < 0)
                    si_oom();
                NrRrc_HRNN_r16 *h = &l->elems[l->count++];
                if (const char *name = id->network_names[j]) {
                    const size_t len = strlen(name);
                    h->hrnn_r16.buf = static_cast<uint8_t *>(asn1_malloc(len ? len : 1));
                    if (!h->hrnn_r16.buf)
                        si_oom();
                    memcpy(h->hrnn_r16.buf, name, len);
                    h->hrnn_r16.len = len;
                    h->hrnn_r16_present = 1;
                }
            }
        }
    }
    s->hrnn_List_r16_present = l->count > 0;
    return m;
}

/* ---- Timers, failure control, barring ---- */

void
nr_timers_and_constants_default(uint8_t t[NR_TIMER_COUNT])
{
    t[NR_TIMER_T300] = 5;
    t[NR_TIMER_T301] = 5;
    t[NR_TIMER_T310] = 5;
    t[NR_TIMER_N310] = 0;
    t[NR_TIMER_T311] = 6;
    t[NR_TIMER_N311] = 0;
    t[NR_TIMER_T319] = 5;
}

int
nr_parse_timers_and_constants(const JSONValue *obj, uint8_t t[NR_TIMER_COUNT])
{
    JSONValue *o;
    if (json_get_object_opt(obj, "timers_and_constants", nullptr, &o) < 0)
        return -1;
    if (!o)
        return 0;
    struct {
        const char *key;
        const int16_t *table;
        int n;
    } const keys[NR_TIMER_COUNT] = {{"t300", kT300, 8}, {"t301", kT300, 8}, {"t310", kT310, 9},
                                    {"n310", kN310, 8}, {"t311", kT311, 7}, {"n311", kN311, 8},
                                    {"t319", kT300, 8}};
    uint8_t out[NR_TIMER_COUNT];
    memcpy(out, t, sizeof(out));
    for (int i = 0; i < NR_TIMER_COUNT; i++) {
        int v;
        if (json_get_enum_int_opt(o, keys[i].key, keys[i].table, keys[i].n, keys[i].table[t[i]],
                                  &v) < 0)
            return -1;
        out[i] = (uint8_t)v;
    }
    memcpy(t, out, sizeof(out));
    return 0;
}

int
nr_parse_conn_est_failure_control(const JSONValue *obj, NrConnEstFailCtrl *c)
{
    NrConnEstFailCtrl r = {NR_CEF_ABSENT, 0, -1};
    int v;
    if (json_object_get(obj, "count")) {
        if (json_get_int_range(obj, "count", 1, 4, &v) < 0)
            return -1;
        r.count_m1 = (int8_t)(v - 1);
        if (json_get_enum(obj, &v, "offset_validity", "30", 0, "60", 1, "120", 2, "240", 3, "300",
                          4, "420", 5, "600", 6, "900", 7, (const char *)NULL) < 0)
            return -1;
        r.offset_validity = (int8_t)v;
        if (json_get_int_range_opt(obj, "offset", 0, 15, -1, &v) < 0)
            return -1;
        r.offset = (int8_t)v;
    }
    *c = r;
    return 0;
}

void
nr_uac_barring_release(NrUacBarring *rec)
{
    if (rec)
        tvk_free(rec);
}

int
nr_parse_uac_barring_info(const JSONValue *obj, NrUacBarring **rec, int plmn_count,
                          int existing_sets)
{
    NrUacBarring *u = *rec;
    if (!u) {
        u = static_cast<NrUacBarring *>(tvk_mallocz(sizeof(NrUacBarring)));
        if (!u)
            si_oom();
    }
    auto fail = [&]() {
        nr_uac_barring_release(u);
        *rec = nullptr;
        return -1;
    };
    // 1. Info sets.
    JSONValue *sets;
    if (json_get_array_opt(obj, "info_set_list", &sets) < 0)
        return fail();
    if (sets) {
        int n;
        if (json_get_array_len_range(sets, 0, NR_UAC_MAX_SETS, &n) < 0)
            return fail();
        for (int i = 0; i < n; i++)
            if (parse_info_set(json_array_get(sets, i), &u->sets[i]) < 0)
                return fail();
        u->set_count = n;
        u->barring_disabled = n == 0;
    } else if (existing_sets <= 0 && u->set_count <= 0) {
        json_error(obj, "info_set_list is mandatory for a first UAC barring info configuration");
        return fail();
    }
    const int n_sets = u->set_count > 0 ? u->set_count : existing_sets;
    // 2. Common and per-PLMN lists.
    JSONValue *l;
    if (json_get_array_opt(obj, "for_common_list", &l) < 0)
        return fail();
    if (l && parse_cat_list(l, u->common, &u->common_count, n_sets) < 0)
        return fail();
    if (json_get_array_opt(obj, "per_plmn_list", &l) < 0)
        return fail();
    if (l) {
        int n;
        const int max = plmn_count < NR_UAC_MAX_PLMNS ? plmn_count : NR_UAC_MAX_PLMNS;
        if (json_get_array_len_range(l, 1, max > 0 ? max : 1, &n) < 0)
            return fail();
        for (int i = 0; i < n; i++) {
            const JSONValue *e = json_array_get(l, i);
            NrUacPlmn *p = &u->plmn[i];
            memset(p, 0, sizeof(*p));
            int v;
            if (json_get_int_range(e, "plmn_index", 1, plmn_count > 0 ? plmn_count : 1, &v) < 0)
                return fail();
            p->plmn_index = (uint8_t)v;
            const JSONValue *ex = json_object_get(e, "explicit_barring_list");
            const JSONValue *im = json_object_get(e, "implicit_barring_list");
            if (ex && im) {
                json_error(e, "Only one of explicit_barring_list and implicit_barring_list may be "
                              "present");
                return fail();
            }
            if (ex) {
                int c;
                if (parse_cat_list(ex, p->explicit_list, &c, n_sets) < 0)
                    return fail();
                p->count = (uint8_t)c;
                p->kind = 1;
            } else if (im) {
                if (json_get_type(im) != JSON_TYPE_ARRAY || json_array_length(im) != 63) {
                    json_error(im, "Array of size 63 is expected");
                    return fail();
                }
                for (int k = 0; k < 63; k++) {
                    int64_t x;
                    const JSONValue *iv = json_array_get(im, k);
                    if (json_get_int64_value(iv, &x) < 0 || x < 1 || x > n_sets) {
                        json_error(iv, "Expected value in range 1-%d", n_sets);
                        return fail();
                    }
                    p->implicit_list[k] = (uint8_t)x;
                }
                p->kind = 2;
            }
        }
        u->plmn_count = n;
    }
    *rec = u;
    return 0;
}

/* ---- Cell start ---- */

void
nr_parse_sibs(NrCell *cell, JSONValue *obj)
{
    NrSiConfig *si = &cell->si;
    EnbCtx *enb = cell->cell_common.enb;
    // 1. Scheduling parameters.
    si->si_window_length =
            (uint8_t)json_get_enum_int_fatal(obj, "si_window_length", nr_si_window_slots, 9);
    si->mod_period_coeff = (uint8_t)json_get_enum_int_opt_fatal(
            obj, "bcch_modification_period_coeff", kModCoeff, 4, 4);
    JSONValue *sib9, *sib10, *sib19, *list;
    if (json_get_object_opt(obj, "sib9", nullptr, &sib9) < 0 ||
        json_get_object_opt(obj, "sib10", nullptr, &sib10) < 0 ||
        json_get_object_opt(obj, "sib19", nullptr, &sib19) < 0 ||
        json_get_array_opt(obj, "sib_sched_list", &list) < 0)
        json_fatal(obj);
    // 2. SIB10 only with a network name.
    NrRrc_BCCH_DL_SCH_Message *m10 = sib10 ? nr_build_sib10(cell) : nullptr;
    // 3. SIB19 exactly in a non-terrestrial cell.
    const int ntn = cell->cell_common.ntn_band;
    if (sib19 && !ntn)
        json_error_fatal(sib19, "'sib19' configuration parameter set in a non NTN cell");
    if (!sib19 && ntn)
        json_error_fatal(obj, "Expected 'sib19' configuration parameter in a NTN cell");
    // 4. Count.
    const int n_list = list ? json_array_length(list) : 0;
    const int total = n_list + (sib9 != nullptr) + (m10 != nullptr) + (sib19 != nullptr);
    if (total > NR_SI_MAX_MSGS) {
        if (m10)
            asn1_free_value(kMsgType, m10);
        json_error_fatal(list ? list : obj, "too many SIBs");
    }
    // 5. The operator's messages.
    for (int i = 0; i < n_list; i++) {
        JSONValue *e = json_array_get(list, i);
        NrRrc_BCCH_DL_SCH_Message *m = decode_si_message(e);
        const int first = (int)si_ies(m)->sib_TypeAndInfo.elems[0].choice;
        NrBcchMsg *bc = first < NR_SIB_TYPE_SIB15
                                ? append_msg(&si->sched_sibs, &si->n_sched_sibs)
                                : append_msg(&si->sched_sibs_r17, &si->n_sched_sibs_r17);
        bc->msg = m;
        read_sched_keys(bc, e);
        nr_sib_list_add(enb, &bc->nb_segments, &bc->segments, m);
    }
    // 6. SIB9, SIB10 (legacy list), SIB19 (release-17 list).
    if (sib9) {
        si->sib9_reference_time = (uint8_t)json_get_bool_opt_fatal(sib9, "reference_time_info", 0);
        NrBcchMsg *bc = append_msg(&si->sched_sibs, &si->n_sched_sibs);
        read_sched_keys(bc, sib9);
        bc->rebuild_cb = sib9_rebuild_cb;
        bc->msg = nr_build_sib9(cell, 0);
        nr_sib_list_add(enb, &bc->nb_segments, &bc->segments, bc->msg);
    }
    if (m10) {
        NrBcchMsg *bc = append_msg(&si->sched_sibs, &si->n_sched_sibs);
        bc->msg = m10;
        read_sched_keys(bc, sib10);
        nr_sib_list_add(enb, &bc->nb_segments, &bc->segments, m10);
    } else if (sib10) {
        // Read for the configuration check; no network name, no SIB10.
        json_get_enum_int_fatal(sib10, "si_periodicity", nr_si_periodicity_rf, 7);
        json_get_int_range_opt_fatal(sib10, "si_value_tag", 0, 31, 0);
    }
    if (sib19) {
        // The non-terrestrial configuration that SIB19 carries is not
        // available in this version.
        config_error_exit("Cell %d: SIB19 (non-terrestrial cell) is not supported",
                          cell->cell_common.cell_id);
    }
    // 7. si-WindowLength travels with the legacy list.
    if (si->n_sched_sibs == 0 && si->n_sched_sibs_r17 > 0)
        config_error_exit("sib_sched_list must contain at least one SIB < 15 so as to broadcast "
                          "si-WindowLength parameter");
    TVK_ASSERT(si->n_sched_sibs + si->n_sched_sibs_r17 == total);
}

void
nr_cell_parse_sib1_barring(NrCell *cell, JSONValue *obj)
{
    NrSib1Params *s = &cell->si.sib1;
    s->cef = {NR_CEF_ABSENT, 0, -1};
    JSONValue *u, *c;
    if (json_get_object_opt(obj, "uac_barring_info", nullptr, &u) < 0 ||
        json_get_object_opt(obj, "conn_est_failure_control", nullptr, &c) < 0)
        json_fatal(obj);
    if (u && nr_parse_uac_barring_info(u, &s->uac, cell->plmn_count, 0) < 0)
        json_fatal(u);
    if (c && nr_parse_conn_est_failure_control(c, &s->cef) < 0)
        json_fatal(c);
}

void
nr_cell_parse_sib1_options(NrCell *cell, JSONValue *obj)
{
    NrSib1Params *s = &cell->si.sib1;
    nr_timers_and_constants_default(s->timers);
    if (!cell->sa)
        s->cef = {NR_CEF_ABSENT, 0, -1};
    if (nr_parse_timers_and_constants(obj, s->timers) < 0)
        json_fatal(obj);
    s->ims_emergency_support = cell->params ? cell->params->ims_emergency_support : 0;
    s->ecall_over_ims_support = cell->params ? cell->params->ecall_over_ims_support : 0;
}

void
nr_si_free(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    for (int i = 0; i < si->n_sched_sibs; i++)
        nr_bcch_msg_free(&si->sched_sibs[i]);
    for (int i = 0; i < si->n_sched_sibs_r17; i++)
        nr_bcch_msg_free(&si->sched_sibs_r17[i]);
    tvk_free(si->sched_sibs);
    tvk_free(si->sched_sibs_r17);
    si->sched_sibs = si->sched_sibs_r17 = nullptr;
    si->n_sched_sibs = si->n_sched_sibs_r17 = 0;
    sib1_params_free(&si->sib1);
    if (si->sib1_pending) {
        sib1_params_free(si->sib1_pending);
        tvk_free(si->sib1_pending);
        si->sib1_pending = nullptr;
    }
    for (int i = 0; i < si->pending_count; i++)
        asn1_free_value(kMsgType, si->pending[i].msg);
    si->pending_count = 0;
    if (si->sib1_msg)
        asn1_free_value(kMsgType, si->sib1_msg);
    si->sib1_msg = nullptr;
    asn1_free(si->sib1_buf);
    si->sib1_buf = nullptr;
    si->sib1_len = 0;
}

/* ---- Remote SIB update ---- */

namespace
{

// The `sib1` member onto the scratch copy @p p.
int
sib1_update(NrCell *cell, NrSib1Params *p, const JSONValue *o)
{
    const int nb = cell->band_count;
    const JSONValue *v = json_object_get(o, "p_max");
    if (v) {
        const bool arr = json_get_type(v) == JSON_TYPE_ARRAY;
        if (arr && json_array_length(v) != nb) {
            json_error(v, "p_max array should have the same size as band array");
            return -1;
        }
        for (int i = 0; i < nb; i++) {
            const JSONValue *x = arr ? json_array_get(v, i) : v;
            int64_t pm;
            if (json_get_int64_value(x, &pm) < 0 ||
                (pm != CELL_P_MAX_ABSENT && (pm < -30 || pm > 33))) {
                json_error(x, "field 'p_max': range is [-30:33] or %d", CELL_P_MAX_ABSENT);
                return -1;
            }
            p->p_max[i] = (int8_t)pm;
        }
    }
    if (nr_parse_timers_and_constants(o, p->timers) < 0)
        return -1;
    JSONValue *uac;
    if (json_get_object_opt(o, "uac_barring_info", nullptr, &uac) < 0)
        return -1;
    if (uac) {
        NrUacBarring *u = nullptr;
        const int plmns = p->plmn_list ? p->plmn_count : cell->plmn_count;
        if (nr_parse_uac_barring_info(uac, &u, plmns, p->uac ? p->uac->set_count : 0) < 0)
            return -1;
        if (!json_object_get(uac, "info_set_list") && p->uac) {
            memcpy(u->sets, p->uac->sets, sizeof(u->sets));
            u->set_count = p->uac->set_count;
            u->barring_disabled = p->uac->barring_disabled;
        }
        nr_uac_barring_release(p->uac);
        p->uac = u;
    }
    v = json_object_get(o, "ss_pbch_block_power");
    if (v) {
        const char *s = json_get_string(v);
        int64_t x;
        if (s && !strcmp(s, "auto")) {
            p->ss_pbch_block_power = (int8_t)NR_SSB_POWER_AUTO;
        } else if (!s && json_get_int64_value(v, &x) == 0 && x >= -60 && x <= 50) {
            p->ss_pbch_block_power = (int8_t)x;
        } else {
            json_error(v, "field 'ss_pbch_block_power': expecting \"auto\" or an integer in "
                          "[-60:50]");
            return -1;
        }
    }
    int b;
    if (json_get_bool_opt(o, "ims_emergency_support", p->ims_emergency_support, &b) < 0)
        return -1;
    p->ims_emergency_support = (uint8_t)b;
    if (json_get_bool_opt(o, "ecall_over_ims_support", p->ecall_over_ims_support, &b) < 0)
        return -1;
    p->ecall_over_ims_support = (uint8_t)b;
    JSONValue *cef;
    if (json_get_object_opt(o, "conn_est_failure_control", nullptr, &cef) < 0)
        return -1;
    if (cef && nr_parse_conn_est_failure_control(cef, &p->cef) < 0)
        return -1;
    if (cell->rrc_inactive.present) {
        if (json_get_bool_opt(o, "use_full_resume_id", p->use_full_resume_id, &b) < 0)
            return -1;
        p->use_full_resume_id = (uint8_t)b;
    }
    JSONValue *ex;
    if (json_get_object_opt(o, "experimental", nullptr, &ex) < 0)
        return -1;
    if (ex) {
        if (json_object_get(ex, "plmn_list")) {
            PlmnInfo *l = nullptr;
            int n = 0, n_plmn = 0;
            if (enb_parse_plmn_info_list(ex, "plmn_list", PLMN_INFO_MODE_NR, &l, &n, &n_plmn,
                                         nullptr) < 0)
                return -1;
            enb_free_plmn_info_list(p->plmn_list, p->plmn_count);
            p->plmn_list = l;
            p->plmn_count = n;
        }
        int64_t id;
        if (json_object_get(ex, "cell_identity")) {
            if (json_get_int64_range(ex, "cell_identity", 0, INT64_C(68719476735), &id) < 0)
                return -1;
            p->cell_identity = id;
        }
    }
    return 0;
}

struct Staged {
    int list, index;
    NrRrc_BCCH_DL_SCH_Message *msg;
};

} // namespace

int
nr_cell_sib_set(NrCell *cell, const JSONValue *obj)
{
    NrSiConfig *si = &cell->si;
    // 1. Nothing is broadcast.
    if (!cell->sa || !cell->sib_enable) {
        json_error(obj, "SIB scheduling is disabled");
        return -1;
    }
    // 2. SIB1 parameters on a scratch copy of the pending set.
    JSONValue *o1;
    if (json_get_object_opt(obj, "sib1", nullptr, &o1) < 0)
        return -1;
    NrSib1Params scratch = {};
    if (o1) {
        if (si->sib1_pending)
            sib1_params_copy(&scratch, si->sib1_pending);
        else
            nr_sib1_params_current(&scratch, cell);
        if (sib1_update(cell, &scratch, o1) < 0) {
            sib1_params_free(&scratch);
            return -1;
        }
    }
    // 3. SIB2 .. SIB5 onto copies of the messages that carry them.
    static const struct {
        const char *key;
        const ASN1Type *type;
        size_t size;
    } sibs[4] = {{"sib2", asn1_type_nr_rrc_SIB2, sizeof(NrRrc_SIB2)},
                 {"sib3", asn1_type_nr_rrc_SIB3, sizeof(NrRrc_SIB3)},
                 {"sib4", asn1_type_nr_rrc_SIB4, sizeof(NrRrc_SIB4)},
                 {"sib5", asn1_type_nr_rrc_SIB5, sizeof(NrRrc_SIB5)}};
    Staged staged[4];
    int n_staged = 0;
    auto fail = [&]() {
        for (int i = 0; i < n_staged; i++)
            asn1_free_value(kMsgType, staged[i].msg);
        sib1_params_free(&scratch);
        return -1;
    };
    for (int k = 0; k < 4; k++) {
        JSONValue *o;
        if (json_get_object_opt(obj, sibs[k].key, nullptr, &o) < 0)
            return fail();
        if (!o)
            continue;
        void *val = nullptr;
        if (enb_decode_sib_payload(o, sibs[k].type, &val) < 0)
            return fail();
        const int t = NR_SIB_TYPE_SIB2 + k;
        NrRrc_BCCH_DL_SCH_Message *m = nullptr;
        for (int i = 0; i < n_staged && !m; i++)
            if (find_sib(staged[i].msg, t))
                m = staged[i].msg;
        if (!m) {
            int list = -1, index = -1;
            const NrRrc_BCCH_DL_SCH_Message *src = nullptr;
            for (int i = 0; i < si->pending_count && !src; i++)
                if (find_sib(si->pending[i].msg, t)) {
                    src = si->pending[i].msg;
                    list = si->pending[i].list;
                    index = si->pending[i].index;
                }
            for (int l = 0; l < 2 && !src; l++) {
                const int n = l ? si->n_sched_sibs_r17 : si->n_sched_sibs;
                for (int i = 0; i < n && !src; i++)
                    if (find_sib(sched_msg(cell, l, i), t)) {
                        src = sched_msg(cell, l, i);
                        list = l;
                        index = i;
                    }
            }
            if (!src) {
                asn1_free_value(sibs[k].type, val);
                json_error(o, "SIB must already be scheduled in the cell to modify it");
                return fail();
            }
            m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(asn1_dup_value(kMsgType, src));
            if (!m)
                si_oom();
            staged[n_staged++] = {list, index, m};
        }
        auto *item = find_sib(m, t);
        asn1_free_contents(sibs[k].type, &item->u);
        memcpy(&item->u, val, sibs[k].size);
        asn1_free(val);
    }
    // 4. Everything checked: the pending state changes.
    const int was_pending = cell->si_mod_pending;
    int changed = 0;
    if (o1) {
        NrSib1Params *pending = nr_cell_pending_sib1(cell);
        if (!pending)
            si_oom();
        sib1_params_free(pending);
        *pending = scratch;
        changed = 1;
    }
    for (int s = 0; s < n_staged; s++) {
        for (int i = 0; i < si->pending_count; i++)
            if (si->pending[i].list == staged[s].list && si->pending[i].index == staged[s].index) {
                asn1_free_value(kMsgType, si->pending[i].msg);
                memmove(&si->pending[i], &si->pending[i + 1],
                        sizeof(NrSiPending) * (size_t)(si->pending_count - i - 1));
                si->pending_count--;
                break;
            }
        TVK_ASSERT(si->pending_count < NR_SI_MAX_MSGS);
        memmove(&si->pending[1], &si->pending[0], sizeof(NrSiPending) * (size_t)si->pending_count);
        si->pending[0] = {staged[s].list, staged[s].index, staged[s].msg};
        si->pending_count++;
        changed = 1;
    }
    if (changed && !was_pending)
        nr_trigger_si_modification(cell);
    return 0;
}

/* ---- Radio power change ---- */

int
nr_cell_derive_ssb_power(NrCell *cell)
{
    const double amp = cell->mod ? cell->mod->config.gain : 1.0;
    const int p = cell_rs_power_now(&cell->cell_common, amp);
    if (p == RS_POWER_UNKNOWN)
        return -1;
    cell->ss_pbch_block_power = (int8_t)p;
    return 0;
}

void
nr_cell_si_refresh(NrCell *cell)
{
    if (cell->cell_common.manual_ref_signal_power)
        return;
    if (!cell->sa || !cell->sib_enable) {
        nr_cell_derive_ssb_power(cell);
        return;
    }
    // SIB1 carries the power: it changes at the modification boundary.
    cell->ssb_power_changed = 1;
    if (!cell->si_mod_pending)
        nr_trigger_si_modification(cell);
}

/* ---- SIB1 encoding and SI modification ---- */

void
nr_sib1_reencode(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    asn1_free(si->sib1_buf);
    si->sib1_buf = nullptr;
    si->sib1_len = 0;
    if (!si->sib1_msg)
        return;
    si->sib1_len = rrc_encode_pdu(cell->cell_common.enb, &si->sib1_buf, kMsgType, si->sib1_msg);
}

void
nr_si_msg_remove(NrCell *cell, int n)
{
    NrSiConfig *si = &cell->si;
    const int legacy = si->n_sched_sibs;
    if (n < 1 || n > legacy + si->n_sched_sibs_r17)
        return;
    const bool r17 = n > legacy;
    const int idx = r17 ? n - legacy - 1 : n - 1;
    NrBcchMsg *list = r17 ? si->sched_sibs_r17 : si->sched_sibs;
    int32_t *count = r17 ? &si->n_sched_sibs_r17 : &si->n_sched_sibs;
    nr_bcch_msg_free(&list[idx]);
    memmove(&list[idx], &list[idx + 1], sizeof(NrBcchMsg) * (size_t)(*count - idx - 1));
    (*count)--;
    if (!si->sib1_msg)
        return;
    NrRrc_SIB1 *s1 = &si->sib1_msg->message.u.c1.u.systemInformationBlockType1;
    NrRrc_SIB1_v1700_IEs *v17 = &s1->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    if (!r17 && s1->si_SchedulingInfo_present) {
        auto *l = &s1->si_SchedulingInfo.schedulingInfoList;
        if ((uint64_t)idx < l->count) {
            asn1_free_contents(asn1_type_nr_rrc_SchedulingInfo, &l->elems[idx]);
            memmove(&l->elems[idx], &l->elems[idx + 1],
                    sizeof(*l->elems) * (size_t)(l->count - (uint64_t)idx - 1));
            memset(&l->elems[--l->count], 0, sizeof(*l->elems));
        }
        if (l->count == 0) {
            asn1_free_contents(asn1_type_nr_rrc_SI_SchedulingInfo, &s1->si_SchedulingInfo);
            memset(&s1->si_SchedulingInfo, 0, sizeof(s1->si_SchedulingInfo));
            s1->si_SchedulingInfo_present = 0;
        }
    } else if (r17 && v17->si_SchedulingInfo_v1700_present) {
        auto *l = &v17->si_SchedulingInfo_v1700.schedulingInfoList2_r17;
        if ((uint64_t)idx < l->count) {
            asn1_free_contents(asn1_type_nr_rrc_SchedulingInfo2_r17, &l->elems[idx]);
            memmove(&l->elems[idx], &l->elems[idx + 1],
                    sizeof(*l->elems) * (size_t)(l->count - (uint64_t)idx - 1));
            memset(&l->elems[--l->count], 0, sizeof(*l->elems));
        }
        if (l->count == 0) {
            asn1_free_contents(asn1_type_nr_rrc_SI_SchedulingInfo_v1700,
                               &v17->si_SchedulingInfo_v1700);
            memset(&v17->si_SchedulingInfo_v1700, 0, sizeof(v17->si_SchedulingInfo_v1700));
            v17->si_SchedulingInfo_v1700_present = 0;
        }
    }
    if (v17->si_SchedulingInfo_v1700_present) {
        auto *l = &v17->si_SchedulingInfo_v1700.schedulingInfoList2_r17;
        for (uint64_t i = 0; i < l->count; i++)
            l->elems[i].si_WindowPosition_r17 = (uint32_t)(si->n_sched_sibs + (int)i + 1);
    }
    nr_sib1_reencode(cell);
}

namespace
{

// The pending SIB1 record of a SIB update onto the cell.
void
apply_sib1_pending(NrCell *cell, NrSib1Params *p)
{
    NrSiConfig *si = &cell->si;
    CellCommon *cm = &cell->cell_common;
    memcpy(cell->p_max, p->p_max, sizeof(cell->p_max));
    if (p->ss_pbch_block_power == (int8_t)NR_SSB_POWER_AUTO) {
        cm->manual_ref_signal_power = 0;
        cm->auto_ref_signal_power = 1;
        cell->ref_signal_power_inv = 1;
        cell->ssb_power_changed = 1;
    } else {
        cm->manual_ref_signal_power = 1;
        cm->auto_ref_signal_power = 0;
        cell->ss_pbch_block_power = p->ss_pbch_block_power;
        cell->ref_signal_power_inv = powf(10.0f, -p->ss_pbch_block_power / 20.0f);
    }
    memcpy(si->sib1.timers, p->timers, sizeof(p->timers));
    nr_uac_barring_release(si->sib1.uac);
    si->sib1.uac = p->uac;
    p->uac = nullptr;
    si->sib1.ims_emergency_support = p->ims_emergency_support;
    si->sib1.ecall_over_ims_support = p->ecall_over_ims_support;
    si->sib1.cef = p->cef;
    cell->rrc_inactive.full_resume_id = p->use_full_resume_id;
    si->sib1.use_full_resume_id = p->use_full_resume_id;
    if (p->plmn_list) {
        enb_free_plmn_info_list(cell->plmn_list, cell->plmn_count);
        cell->plmn_list = p->plmn_list;
        cell->plmn_count = p->plmn_count;
        p->plmn_list = nullptr;
        p->plmn_count = 0;
    }
    if (p->cell_identity >= 0)
        cell->nr_cell_identity = (uint64_t)p->cell_identity;
}

} // namespace

void
nr_upd_sib_config(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    if (!cell->sa || !cell->sib_enable || cell->dl_slot != 0)
        return;
    const uint32_t now =
            (uint32_t)(((int64_t)cell->hfn * 1024 + cell->dl_sfn) % NR_SI_FRAME_WRAP);
    // 1. First boundary: the notification starts.
    if (cell->si_mod_pending && now == cell->si_mod_b1) {
        si->mod_notifying = 1;
        if (cell->paging.edrx) {
            si->edrx_notifying = 1;
            si->edrx_notify_end = now;
        }
    }
    // 4. The eDRX notification lasts one hyper-frame cycle.
    if (!cell->si_mod_pending && si->edrx_notifying && now == si->edrx_notify_end)
        si->edrx_notifying = 0;
    if (!cell->si_mod_pending || now != cell->si_mod_b2)
        return;
    // 2. Second boundary: the pending SIB1 parameters.
    cell->si_mod_pending = 0;
    si->mod_notifying = 0;
    if (si->sib1_pending) {
        apply_sib1_pending(cell, si->sib1_pending);
        sib1_params_free(si->sib1_pending);
        tvk_free(si->sib1_pending);
        si->sib1_pending = nullptr;
    }
    // The SS/PBCH block power derived again before SIB1 carries it.
    if (cell->ssb_power_changed) {
        if (!cell->cell_common.manual_ref_signal_power)
            nr_cell_derive_ssb_power(cell);
        cell->ssb_power_changed = 0;
    }
    // 3. The queued SIB replacements, then SIB1.
    for (int i = 0; i < si->pending_count; i++) {
        NrSiPending *q = &si->pending[i];
        const int n = q->list ? si->n_sched_sibs_r17 : si->n_sched_sibs;
        NrBcchMsg *bc = q->index >= 0 && q->index < n ? (q->list ? &si->sched_sibs_r17[q->index]
                                                                 : &si->sched_sibs[q->index])
                                                      : nullptr;
        TVK_ASSERT(bc);
        asn1_free_value(kMsgType, bc->msg);
        bc->msg = q->msg;
        q->msg = nullptr;
        bc->value_tag = (uint8_t)((bc->value_tag + 1) % 32);
        nr_bcch_update_msg(cell->cell_common.enb, bc);
    }
    si->pending_count = 0;
    // SIB20 follows the cell's first and last MBS broadcast session.
    nr_mbs_update_sib20(cell);
    nr_build_sib1(cell);
}
