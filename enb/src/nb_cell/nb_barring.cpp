// Access barring of an NB-IoT anchor (SIB14-NB): the barring state read
// from the `sib14` object at start and replaced at run time, and SIB14-NB
// filled from it.
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json.h"
#include "common/json_field.h"
#include "enb/nb_cell/nb_air.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdlib.h>
#include <string.h>

namespace
{

constexpr int16_t barring_factor_tab[] = {0,  5,  10, 15, 20, 25, 30, 40,
                                          50, 60, 70, 75, 80, 85, 90, 95};
constexpr int16_t barring_time_tab[] = {4, 8, 16, 32, 64, 128, 256, 512};

enum {
    SIB_TYPE_SIB14 = 4,
};

template <typename T>
T *
zalloc(size_t n)
{
    auto *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    TVK_ASSERT(p != NULL);
    return p;
}

// A string of exactly @p n '0'/'1' characters, spaces ignored, first
// character most significant. @return the bits, -1 when malformed
int
parse_bits(const char *s, int n)
{
    if (!s)
        return -1;
    int v = 0, k = 0;
    for (; *s; s++) {
        if (*s == ' ')
            continue;
        if ((*s != '0' && *s != '1') || k == n)
            return -1;
        v = v << 1 | (*s - '0');
        k++;
    }
    return k == n ? v : -1;
}

void
uac_free(NbUacConfig *u)
{
    if (u)
        tvk_free(u->categories);
}

template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    TVK_ASSERT(asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, wanted, 1) ==
               0);
}

void
fill_ab(LteRrc_AB_Config_NB_r13 *x, const NbAbConfig *ab)
{
    x->ab_Category_r13 = ab->category;
    asn1_set_bit_string_int(&x->ab_BarringBitmap_r13, 10, ab->barring_bitmap);
    if (ab->barring_exception_data) {
        x->ab_BarringForExceptionData_r13_present = 1;
        x->ab_BarringForExceptionData_r13 = 0; // true
    }
    asn1_set_bit_string_int(&x->ab_BarringForSpecialAC_r13, 5, ab->barring_special_ac);
}

void
nb_fill_uac_barring(const NbUacConfig *u, LteRrc_UAC_Barring_NB_r16 *x)
{
    if (u->n_categories > 0) {
        x->uac_BarringPerCatList_r16_present = 1;
        auto *l = &x->uac_BarringPerCatList_r16;
        seq_grow(&l->elems, &l->capacity, (uint64_t)u->n_categories);
        l->count = (uint64_t)u->n_categories;
        for (int i = 0; i < u->n_categories; i++) {
            l->elems[i].uac_accessCategory_r16 = u->categories[i].access_category;
            l->elems[i].uac_BarringFactor_r16 = u->categories[i].barring_factor;
            l->elems[i].uac_BarringTime_r16 = u->categories[i].barring_time;
        }
    }
    asn1_set_bit_string_int(&x->uac_BarringForAccessIdentity_r16, 7, u->access_id);
}

// A new SystemInformation-NB message holding one SIB14-NB from @p s.
LteRrc_BCCH_DL_SCH_Message_NB *
sib14_msg_new(NbCell *c, const NbBarringState *s)
{
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(
            asn1_new_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB));
    TVK_ASSERT(m != NULL);
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    m->message.u.c1.u.systemInformation_r13.criticalExtensions.choice = 0;
    auto *l = &m->message.u.c1.u.systemInformation_r13.criticalExtensions.u.systemInformation_r13
                       .sib_TypeAndInfo_r13;
    seq_grow(&l->elems, &l->capacity, 1);
    l->count = 1;
    l->elems[0].choice = SIB_TYPE_SIB14;
    NbBarringState saved = c->sib14;
    c->sib14 = *s;
    nb_fill_sib14(c, &l->elems[0].u.sib14_r13);
    c->sib14 = saved;
    return m;
}

int
encoded_len(LteRrc_BCCH_DL_SCH_Message_NB *m)
{
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);
    if (buf)
        asn1_free(buf);
    return (int)n;
}

} // namespace

void
nb_barring_state_free(NbBarringState *s)
{
    tvk_free(s->ab_common);
    tvk_free(s->ab_per_plmn);
    uac_free(s->uac_common);
    tvk_free(s->uac_common);
    for (int i = 0; s->uac_per_plmn && i < s->n_uac_per_plmn; i++)
        uac_free(&s->uac_per_plmn[i]);
    tvk_free(s->uac_per_plmn);
    s->ab_common = nullptr;
    s->ab_per_plmn = nullptr;
    s->n_ab_per_plmn = 0;
    s->uac_common = nullptr;
    s->uac_per_plmn = nullptr;
    s->n_uac_per_plmn = 0;
}

int
nb_ab_config_parse(const JSONValue *obj, NbAbConfig *ab)
{
    int cat = 0;
    if (json_get_enum(obj, &cat, "category", "a", 0, "b", 1, "c", 2, nullptr) < 0)
        return -1;
    const char *bm = nullptr;
    if (json_get_string_field(obj, "barring_bitmap", &bm) < 0)
        return -1;
    const int bits = parse_bits(bm, 10);
    if (bits < 0) {
        json_error(json_object_get(obj, "barring_bitmap"),
                   "invalid barring_bitmap (expecting 10 bits)");
        return -1;
    }
    int exc = 0;
    if (json_get_bool_opt(obj, "barring_for_exception_data", 0, &exc) < 0)
        return -1;
    const char *sp = nullptr;
    if (json_get_string_field(obj, "barring_for_special_ac", &sp) < 0)
        return -1;
    const int sbits = parse_bits(sp, 5);
    if (sbits < 0) {
        json_error(json_object_get(obj, "barring_for_special_ac"),
                   "invalid barring_for_special_ac (expecting 5 bits)");
        return -1;
    }
    ab->category = (uint8_t)cat;
    ab->barring_bitmap = (uint16_t)bits;
    ab->barring_exception_data = (uint8_t)(exc != 0);
    ab->barring_special_ac = (uint8_t)sbits;
    ab->configured = 1;
    return 0;
}

int
nb_uac_config_parse(const JSONValue *obj, NbUacConfig *uac)
{
    memset(uac, 0, sizeof(*uac));
    JSONValue *list = json_object_get(obj, "barring_per_cat_list");
    if (list) {
        const int n = json_array_length(list);
        if (json_get_type(list) != JSON_TYPE_ARRAY || n < 1 || n > 63) {
            json_error(list, "invalid array length");
            return -1;
        }
        uac->categories = zalloc<NbUacCategory>((size_t)n);
        uac->n_categories = n;
        for (int i = 0; i < n; i++) {
            const JSONValue *e = json_array_get(list, i);
            int cat = 0, f = 0, t = 0;
            if (json_get_int_range(e, "access_category", 1, 63, &cat) < 0 ||
                json_get_enum_int(e, "barring_factor", barring_factor_tab, 16, &f) < 0 ||
                json_get_enum_int(e, "barring_time", barring_time_tab, 8, &t) < 0) {
                uac_free(uac);
                memset(uac, 0, sizeof(*uac));
                return -1;
            }
            uac->categories[i] = {(uint8_t)cat, (uint8_t)f, (uint8_t)t};
        }
    }
    const char *s = nullptr;
    JSONValue *v = json_object_get(obj, "barring_for_access_id");
    const int bits = v && json_get_string_field(obj, "barring_for_access_id", &s) == 0
                             ? parse_bits(s, 7)
                             : -1;
    if (bits < 0) {
        json_error(v ? v : obj, "barring_for_access_id: expected string of 7 bits");
        uac_free(uac);
        memset(uac, 0, sizeof(*uac));
        return -1;
    }
    uac->access_id = (uint8_t)bits;
    return 0;
}

namespace
{

// Reads @p obj into @p s (zeroed by the caller). @return 0, -1 (s freed)
int
barring_read(NbCell *c, const JSONValue *obj, NbBarringState *s)
{
    int en = 0;
    if (json_get_bool(obj, "enabled", &en) < 0)
        return -1;
    if (!en)
        return 0;
    s->enabled = 1;
    JSONValue *cfg = json_object_get(obj, "config");
    JSONValue *uac = json_object_get(obj, "uac_config");
    if (cfg) {
        if (json_get_type(cfg) == JSON_TYPE_ARRAY) {
            const int n = json_array_length(cfg);
            if (n != c->cell_common.plmn_count) {
                json_error(cfg, "config array must have %d elements", c->cell_common.plmn_count);
                goto fail;
            }
            s->ab_per_plmn = zalloc<NbAbConfig>((size_t)n);
            s->n_ab_per_plmn = n;
            for (int i = 0; i < n; i++) {
                const JSONValue *e = json_array_get(cfg, i);
                if (json_object_size(e) == 0)
                    continue;
                if (nb_ab_config_parse(e, &s->ab_per_plmn[i]) < 0)
                    goto fail;
            }
        } else {
            s->ab_common = zalloc<NbAbConfig>(1);
            if (nb_ab_config_parse(cfg, s->ab_common) < 0)
                goto fail;
        }
    }
    if (uac) {
        if (json_get_type(uac) == JSON_TYPE_ARRAY) {
            const int n = json_array_length(uac);
            if (n != c->cell_common.plmn_5gc_count) {
                json_error(uac, "uac_config array must have %d elements",
                           c->cell_common.plmn_5gc_count);
                goto fail;
            }
            s->uac_per_plmn = zalloc<NbUacConfig>((size_t)n);
            s->n_uac_per_plmn = (uint8_t)n;
            for (int i = 0; i < n; i++)
                if (nb_uac_config_parse(json_array_get(uac, i), &s->uac_per_plmn[i]) < 0)
                    goto fail;
        } else {
            s->uac_common = zalloc<NbUacConfig>(1);
            if (nb_uac_config_parse(uac, s->uac_common) < 0)
                goto fail;
        }
    }
    if (!cfg && !uac) {
        json_error(obj, "expecting 'uac_config' field");
        goto fail;
    }
    return 0;
fail:
    nb_barring_state_free(s);
    return -1;
}

} // namespace

int
nb_barring_config_parse(NbCell *c, const JSONValue *obj)
{
    NbBarringState s;
    memset(&s, 0, sizeof(s));
    if (barring_read(c, obj, &s) < 0)
        return -1;
    nb_barring_state_free(&c->sib14);
    c->sib14 = s;
    return 0;
}

void
nb_fill_sib14(NbCell *c, LteRrc_SystemInformationBlockType14_NB_r13 *sib)
{
    const NbBarringState *s = &c->sib14;
    if (!s->enabled)
        return;
    if (s->ab_common) {
        sib->ab_Param_r13_present = 1;
        sib->ab_Param_r13.choice = 0;
        fill_ab(&sib->ab_Param_r13.u.ab_Common_r13, s->ab_common);
    } else if (s->ab_per_plmn) {
        int n = s->n_ab_per_plmn;
        if (n > c->cell_common.plmn_count)
            n = c->cell_common.plmn_count;
        if (n > 0) {
            sib->ab_Param_r13_present = 1;
            sib->ab_Param_r13.choice = 1;
            auto *l = &sib->ab_Param_r13.u.ab_PerPLMN_List_r13;
            seq_grow(&l->elems, &l->capacity, (uint64_t)n);
            l->count = (uint64_t)n;
            for (int i = 0; i < n; i++) {
                if (!s->ab_per_plmn[i].configured)
                    continue;
                l->elems[i].ab_Config_r13_present = 1;
                fill_ab(&l->elems[i].ab_Config_r13, &s->ab_per_plmn[i]);
            }
        }
    }
    if (s->uac_common) {
        sib->uac_Param_r16_present = 1;
        sib->uac_Param_r16.choice = 0;
        nb_fill_uac_barring(s->uac_common, &sib->uac_Param_r16.u.uac_BarringCommon);
    } else if (s->uac_per_plmn) {
        int n = s->n_uac_per_plmn;
        if (n > c->cell_common.plmn_5gc_count)
            n = c->cell_common.plmn_5gc_count;
        if (n > 0) {
            sib->uac_Param_r16_present = 1;
            sib->uac_Param_r16.choice = 1;
            auto *l = &sib->uac_Param_r16.u.uac_BarringPerPLMN_List;
            seq_grow(&l->elems, &l->capacity, (uint64_t)n);
            l->count = (uint64_t)n;
            for (int i = 0; i < n; i++)
                nb_fill_uac_barring(&s->uac_per_plmn[i], &l->elems[i]);
        }
    }
}

int
nb_sib14_refresh(NbCell *c, SiEntry *e, int)
{
    if (e->msg)
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, e->msg);
    e->msg = sib14_msg_new(c, &c->sib14);
    return nb_si_encode(c->cell_common.enb, e);
}

void
nb_sib14_start(NbCell *c, const JSONValue *obj, int index)
{
    if (nb_barring_config_parse(c, obj) < 0) {
        json_error(obj, "invalid content");
        json_fatal(obj);
    }
    SiEntry *e = &c->sched_sibs[index];
    e->msg = sib14_msg_new(c, &c->sib14);
    // The contents change only through run-time replacements, which go
    // through the modification boundaries; no per-window rebuild.
    e->update_cb = nullptr;
    c->sib14_index = index;
    c->ab_enabled = 1;
}

int
lte_nbcell_sib14_set(NbCell *c, const JSONValue *obj)
{
    int idx = -1, at = -1;
    for (int i = 0; i < c->n_sched_sibs && idx < 0; i++)
        if (nb_si_find_sib(c->sched_sibs[i].msg, SIB_TYPE_SIB14, &at))
            idx = i;
    if (idx < 0) {
        json_error(obj, "SIB14 must already be scheduled in the cell to modify it");
        return -1;
    }
    if (at != 0) {
        json_error(obj, "SIB14 must be the only SIB in the BCCH-DL-SCH message to modify it");
        return -1;
    }
    NbBarringState s;
    memset(&s, 0, sizeof(s));
    if (barring_read(c, obj, &s) < 0) {
        json_error(obj, "SIB14 invalid content");
        return -1;
    }
    // The new message must fit the message's transport block; a state that
    // does not fit is refused and the previous state and message stay.
    LteRrc_BCCH_DL_SCH_Message_NB *m = sib14_msg_new(c, &s);
    const int len = encoded_len(m);
    const SiEntry *e = &c->sched_sibs[idx];
    if (len < 0 || len > nb_si_tb_bytes[e->si_tb & 7]) {
        json_error(obj, "SIB14-NB too large (%d)\n", len);
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);
        nb_barring_state_free(&s);
        return -1;
    }
    nb_barring_state_free(&c->sib14);
    c->sib14 = s;
    c->ab_enabled = s.enabled;
    // The new contents go on air at the next modification boundary.
    NbSibMod *old = nullptr;
    NbSibMod *n = nb_sib_mod_begin(c, SIB_TYPE_SIB14, &old, nullptr);
    TVK_ASSERT(n != NULL);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, n->msg);
    n->msg = m;
    nb_sib_mod_commit(c, n, old);
    return 0;
}
