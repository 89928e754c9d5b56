// PLMN information lists of NR cells, and of LTE and NB-IoT cells connected
// to a 5G core.
#include "enb/nr_cell/plmn_info.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"

#include <string.h>

int
enb_parse_snssai_list(const JSONValue *arr, LteSnssaiList *l)
{
    lte_snssai_list_free(l);
    int n;
    if (json_get_array_len_range(arr, 1, 1024, &n) < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        LteSnssai s;
        if (json_parse_snssai(&s, e) < 0)
            goto fail;
        if (lte_snssai_list_has(&s, l)) {
            json_error(e, "S-NSSAI already defined");
            goto fail;
        }
        if (lte_snssai_list_add(l, &s) < 0) {
            json_error(e, "out of memory");
            goto fail;
        }
    }
    return 0;
fail:
    lte_snssai_list_free(l);
    return -1;
}

// `nssai` of the entry @p e; without it the entry supports {SST 1}.
static int
plmn_info_nssai_parse(PlmnInfo *info, const JSONValue *e)
{
    JSONValue *nssai;
    if (json_get_array_opt(e, "nssai", &nssai) < 0)
        return -1;
    if (nssai)
        return enb_parse_snssai_list(nssai, &info->nssai);
    const LteSnssai def = {1, 0, 0};
    if (lte_snssai_list_add(&info->nssai, &def) < 0) {
        json_error(e, "out of memory");
        return -1;
    }
    return 0;
}

// The identity @p e of an LTE (mode 1) or NB-IoT (mode 2) entry.
static int
plmn_identity_parse(PlmnIdentity *id, const JSONValue *e, int mode)
{
    memset(id, 0, sizeof(*id));
    int b;
    if (json_get_type(e) != JSON_TYPE_OBJECT) {
        json_error(e, "expecting an object");
        return -1;
    }
    if (json_get_plmn(e, "plmn", id->plmn) < 0 || json_get_bool(e, "reserved", &b) < 0)
        return -1;
    id->reserved = (uint8_t)b;
    if (mode == PLMN_INFO_MODE_LTE) {
        if (json_get_bool_opt(e, "cp_ciot_opt", 0, &b) < 0)
            return -1;
        id->cp_ciot_opt = (uint8_t)b;
        return 0;
    }
    if (json_get_bool_opt(e, "ng_u_data_transfer", 1, &b) < 0)
        return -1;
    id->ng_u_data_transfer = (uint8_t)b;
    JSONValue *t;
    if (json_get_object_opt(e, "truncated_5g_s_tmsi", nullptr, &t) < 0)
        return -1;
    if (!t)
        return 0;
    int set_len, set_bits, ptr_len, ptr_bits, tmsi;
    if (json_get_int_range(t, "amf_set_id_upper_bits_len", 0, 9, &set_len) < 0 ||
        json_get_int_range(t, "amf_set_id_upper_bits", 0, (1 << set_len) - 1, &set_bits) < 0 ||
        json_get_int_range(t, "amf_pointer_upper_bits_len", 0, 5, &ptr_len) < 0 ||
        json_get_int_range(t, "amf_pointer_upper_bits", 0, (1 << ptr_len) - 1, &ptr_bits) < 0)
        return -1;
    if (set_len + ptr_len > 8) {
        json_error(t, "the sum of amf_set_id_upper_bits_len and amf_pointer_upper_bits_len is more "
                      "than 8");
        return -1;
    }
    if (json_get_int_range(t, "fiveg_tmsi_upper_bits", 0, (1 << (8 - set_len - ptr_len)) - 1,
                           &tmsi) < 0)
        return -1;
    id->truncated_5g_s_tmsi = 1;
    id->amf_set_id_upper_bits_len = (uint8_t)set_len;
    id->amf_set_id_upper_bits = (uint16_t)set_bits;
    id->amf_pointer_upper_bits_len = (uint8_t)ptr_len;
    id->amf_pointer_upper_bits = (uint8_t)ptr_bits;
    id->fiveg_tmsi_upper_bits = (uint8_t)tmsi;
    return 0;
}

static int
plmn_info_entry_parse(PlmnInfo *info, const JSONValue *e, int mode, int budget, int *n_ids)
{
    if (json_get_type(e) != JSON_TYPE_OBJECT) {
        json_error(e, "expecting an object");
        return -1;
    }
    JSONValue *ids;
    int n;
    if (json_get_array(e, "plmn_ids", &ids) < 0 || json_get_array_len_range(ids, 1, budget, &n) < 0)
        return -1;
    info->ids = static_cast<PlmnIdentity *>(tvk_mallocz(sizeof(PlmnIdentity) * (size_t)n));
    for (int i = 0; i < n; i++) {
        if (plmn_identity_parse(&info->ids[i], json_array_get(ids, i), mode) < 0)
            return -1;
        info->id_count = i + 1;
        if (++*n_ids > budget) {
            json_error(json_array_get(ids, i), "too many PLMNs");
            return -1;
        }
    }
    if (json_get_int_range(e, "tac", 0, 0xffffff, &info->tac) < 0)
        return -1;
    info->ranac = -1;
    if (mode == PLMN_INFO_MODE_LTE &&
        json_get_int_range_opt(e, "ranac", 0, 255, -1, &info->ranac) < 0)
        return -1;
    return plmn_info_nssai_parse(info, e);
}

static char *
text_dup(const char *t)
{
    const size_t n = strlen(t) + 1;
    auto *d = static_cast<char *>(tvk_malloc(n));
    if (d)
        memcpy(d, t, n);
    return d;
}

// `network_name` of @p o: an array of exactly @p n elements; each string is
// copied into the identity, any other element leaves its name null.
static int
plmn_network_names_parse(const JSONValue *o, PlmnIdentity *id, int n)
{
    JSONValue *arr;
    if (json_get_array_opt(o, "network_name", &arr) < 0)
        return -1;
    if (!arr)
        return 0;
    int len;
    if (json_get_array_len_range(arr, n, n, &len) < 0)
        return -1;
    for (int i = 0; i < len; i++) {
        const char *t = json_get_string(json_array_get(arr, i));
        if (!t)
            continue;
        id->network_names[i] = text_dup(t);
        if (!id->network_names[i]) {
            json_error(arr, "out of memory");
            return -1;
        }
    }
    return 0;
}

// One PLMN string of an NR entry's `plmn` member.
static int
plmn_string_parse(const JSONValue *v, uint8_t plmn[3])
{
    const char *t = json_get_string(v);
    if (!t) {
        json_error(v, "string expected");
        return -1;
    }
    if (lte_parse_plmn(plmn, t) < 0) {
        json_error(v, "invalid PLMN");
        return -1;
    }
    return 0;
}

static PlmnIdentity *
plmn_ids_alloc(const JSONValue *v, int n)
{
    auto *ids = static_cast<PlmnIdentity *>(tvk_mallocz(sizeof(PlmnIdentity) * (size_t)n));
    if (!ids)
        json_error(v, "out of memory");
    return ids;
}

// `plmn` form: one string or an array of 1 to 12 strings.
static int
nr_entry_plmn_parse(PlmnInfo *info, const JSONValue *p)
{
    const bool is_arr = json_get_type(p) == JSON_TYPE_ARRAY;
    int n = 1;
    if (is_arr && json_get_array_len_range(p, 1, PLMN_INFO_MAX_NR_IDS, &n) < 0)
        return -1;
    info->ids = plmn_ids_alloc(p, n);
    if (!info->ids)
        return -1;
    for (int i = 0; i < n; i++) {
        if (plmn_string_parse(is_arr ? json_array_get(p, i) : p, info->ids[i].plmn) < 0)
            return -1;
        info->id_count = i + 1;
    }
    return 0;
}

// `snpn` form: 1 to 12 objects, each a PLMN with up to 12 NIDs.
// @return the NID count, or -1
static int
nr_entry_snpn_parse(PlmnInfo *info, const JSONValue *arr)
{
    int n, nids = 0;
    if (json_get_array_len_range(arr, 1, PLMN_INFO_MAX_NR_IDS, &n) < 0)
        return -1;
    info->ids = plmn_ids_alloc(arr, n);
    if (!info->ids)
        return -1;
    for (int i = 0; i < n; i++) {
        const JSONValue *o = json_array_get(arr, i);
        PlmnIdentity *id = &info->ids[i];
        info->id_count = i + 1;
        if (json_get_type(o) != JSON_TYPE_OBJECT) {
            json_error(o, "expecting an object");
            return -1;
        }
        if (json_get_plmn(o, "plmn", id->plmn) < 0)
            return -1;
        JSONValue *nl;
        if (json_get_array_opt(o, "nid_list", &nl) < 0)
            return -1;
        if (nl) {
            int k;
            if (json_get_array_len_range(nl, 0, PLMN_INFO_MAX_NPN_IDS, &k) < 0)
                return -1;
            for (int j = 0; j < k; j++) {
                const JSONValue *e = json_array_get(nl, j);
                if (json_get_type(e) != JSON_TYPE_OBJECT) {
                    json_error(e, "expecting an object");
                    return -1;
                }
                if (lte_parse_nid(e, "nid_value", &id->nids[j]) < 0)
                    return -1;
                id->nid_count = j + 1;
            }
        }
        if (plmn_network_names_parse(o, id, id->nid_count) < 0)
            return -1;
        nids += id->nid_count;
    }
    return nids;
}

// `cag_info_list` form: 1 to 12 objects, each a PLMN with up to 12 CAG
// identifiers. @return the CAG identifier count, or -1
static int
nr_entry_cag_parse(PlmnInfo *info, const JSONValue *arr)
{
    int n, cags = 0;
    if (json_get_array_len_range(arr, 1, PLMN_INFO_MAX_NR_IDS, &n) < 0)
        return -1;
    info->ids = plmn_ids_alloc(arr, n);
    if (!info->ids)
        return -1;
    for (int i = 0; i < n; i++) {
        const JSONValue *o = json_array_get(arr, i);
        PlmnIdentity *id = &info->ids[i];
        info->id_count = i + 1;
        if (json_get_type(o) != JSON_TYPE_OBJECT) {
            json_error(o, "expecting an object");
            return -1;
        }
        if (json_get_plmn(o, "plmn", id->plmn) < 0)
            return -1;
        JSONValue *cl = json_object_get(o, "cag_id_list");
        if (!cl || json_get_type(cl) != JSON_TYPE_ARRAY) {
            json_error(cl ? cl : o, "cag_id_list array missing");
            return -1;
        }
        int k;
        if (json_get_array_len_range(cl, 0, PLMN_INFO_MAX_NPN_IDS, &k) < 0)
            return -1;
        for (int j = 0; j < k; j++) {
            const JSONValue *e = json_array_get(cl, j);
            uint32_t v;
            if (json_get_type(e) != JSON_TYPE_NUMBER || json_get_uint_value(e, &v) < 0) {
                json_error(e, "CAG id error: uint32 expected");
                return -1;
            }
            id->cag_ids[j] = v;
            id->cag_id_count = j + 1;
        }
        if (plmn_network_names_parse(o, id, id->cag_id_count) < 0)
            return -1;
        cags += id->cag_id_count;
    }
    return cags;
}

// One entry of an NR list. @p budget_used counts the PLMN identities, NIDs
// and CAG identifiers of the entries read so far.
static int
nr_plmn_info_entry_parse(PlmnInfo *info, const JSONValue *e, int *budget_used, int *n_plmn,
                         int *n_npn)
{
    if (json_get_type(e) != JSON_TYPE_OBJECT) {
        json_error(e, "expecting an object");
        return -1;
    }
    JSONValue *p = json_object_get(e, "plmn");
    JSONValue *snpn = json_object_get(e, "snpn");
    JSONValue *cag = json_object_get(e, "cag_info_list");
    int used;
    if (p) {
        if (snpn) {
            json_error(snpn, "Config restriction: don't configure PLMNs and SNPNs in TA");
            return -1;
        }
        if (cag) {
            json_error(cag, "Config restriction: don't configure PLMNs and PNI-NPNs in TA");
            return -1;
        }
        if (nr_entry_plmn_parse(info, p) < 0)
            return -1;
        used = info->id_count;
        *n_plmn += info->id_count;
    } else if (snpn) {
        if (cag) {
            json_error(cag, "Config restriction: don't set PLMNs and SNPNs in TA");
            return -1;
        }
        if (json_get_type(snpn) != JSON_TYPE_ARRAY) {
            json_error(snpn, "array expected");
            return -1;
        }
        used = nr_entry_snpn_parse(info, snpn);
        if (used < 0)
            return -1;
        info->npn = 1;
        ++*n_npn;
    } else if (cag) {
        if (json_get_type(cag) != JSON_TYPE_ARRAY) {
            json_error(cag, "array expected");
            return -1;
        }
        used = nr_entry_cag_parse(info, cag);
        if (used < 0)
            return -1;
        info->npn = 1;
        ++*n_npn;
    } else {
        json_error(e, "expected at least one PLMN");
        return -1;
    }
    *budget_used += used;
    if (*budget_used > PLMN_INFO_MAX_NR_IDS) {
        json_error(e, "too many PLMNs");
        return -1;
    }
    int b;
    if (json_get_bool(e, "reserved", &b) < 0 ||
        json_get_int_range(e, "tac", 0, 0xffffff, &info->tac) < 0 ||
        json_get_int_range_opt(e, "ranac", 0, 255, -1, &info->ranac) < 0)
        return -1;
    info->reserved = b;
    return plmn_info_nssai_parse(info, e);
}

int
enb_parse_plmn_info_list(const JSONValue *obj, const char *key, int mode, PlmnInfo **list,
                         int *count, int *n_plmn, int *n_npn)
{
    JSONValue *arr;
    if (json_get_array_opt(obj, key, &arr) < 0)
        return -1;
    if (!arr) {
        *list = nullptr;
        *count = 0;
        *n_plmn = 0;
        if (n_npn)
            *n_npn = 0;
        return 0;
    }
    const int max_entries = mode == PLMN_INFO_MODE_NR ? 12 : mode == PLMN_INFO_MODE_LTE ? 6 : 1;
    int n;
    if (json_get_array_len_range(arr, 1, max_entries, &n) < 0)
        return -1;
    PlmnInfo *l = static_cast<PlmnInfo *>(tvk_mallocz(sizeof(PlmnInfo) * (size_t)n));
    if (!l) {
        json_error(arr, "out of memory");
        return -1;
    }
    int ids = 0, used = 0, npn = 0;
    for (int i = 0; i < n; i++) {
        lte_snssai_list_init(&l[i].nssai);
        l[i].ranac = -1;
        const JSONValue *e = json_array_get(arr, i);
        const int r = mode == PLMN_INFO_MODE_NR
                              ? nr_plmn_info_entry_parse(&l[i], e, &used, &ids, &npn)
                              : plmn_info_entry_parse(&l[i], e, mode, 6, &ids);
        if (r < 0) {
            enb_free_plmn_info_entries(l, i + 1);
            return -1;
        }
    }
    *list = l;
    *count = n;
    *n_plmn = ids;
    if (n_npn)
        *n_npn = npn;
    return 0;
}

void
enb_free_plmn_info_entries(PlmnInfo *list, int count)
{
    for (int i = 0; i < count; i++) {
        for (int j = 0; list[i].ids && j < list[i].id_count; j++)
            for (char *&name : list[i].ids[j].network_names)
                tvk_free(name);
        tvk_free(list[i].ids);
        lte_snssai_list_free(&list[i].nssai);
    }
    tvk_free(list);
}

void
enb_free_plmn_info_list(PlmnInfo *list, int count)
{
    if (list)
        enb_free_plmn_info_entries(list, count);
}

PlmnInfo *
enb_dup_plmn_info_entries(const PlmnInfo *list, int count, int *ok)
{
    *ok = 1;
    if (count <= 0)
        return nullptr;
    auto *dst = static_cast<PlmnInfo *>(tvk_mallocz(sizeof(PlmnInfo) * (size_t)count));
    if (!dst)
        goto fail;
    for (int i = 0; i < count; i++) {
        const PlmnInfo *s = &list[i];
        PlmnInfo *d = &dst[i];
        *d = *s;
        d->ids = nullptr;
        d->id_count = 0;
        lte_snssai_list_init(&d->nssai);
        if (s->id_count > 0) {
            d->ids = static_cast<PlmnIdentity *>(
                    tvk_mallocz(sizeof(PlmnIdentity) * (size_t)s->id_count));
            if (!d->ids)
                goto fail_entries;
            for (int j = 0; j < s->id_count; j++) {
                d->ids[j] = s->ids[j];
                for (char *&name : d->ids[j].network_names)
                    name = nullptr;
            }
            d->id_count = s->id_count;
            for (int j = 0; j < s->id_count; j++)
                for (int k = 0; k < PLMN_INFO_MAX_NPN_IDS; k++)
                    if (s->ids[j].network_names[k] &&
                        !(d->ids[j].network_names[k] = text_dup(s->ids[j].network_names[k])))
                        goto fail_entries;
        }
        for (int k = 0; k < s->nssai.count; k++)
            if (lte_snssai_list_add(&d->nssai, &s->nssai.items[k]) < 0)
                goto fail_entries;
        continue;
    fail_entries:
        enb_free_plmn_info_entries(dst, i + 1);
        goto fail;
    }
    return dst;
fail:
    *ok = 0;
    return nullptr;
}
