// PLMN information lists of LTE and NB-IoT cells connected to a 5G core.
#include "enb/nr_cell/plmn_info.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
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
    JSONValue *nssai;
    if (json_get_array_opt(e, "nssai", &nssai) < 0)
        return -1;
    if (nssai)
        return enb_parse_snssai_list(nssai, &info->nssai);
    const LteSnssai def = {1, 0, 0};
    return lte_snssai_list_add(&info->nssai, &def);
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
    if (mode == PLMN_INFO_MODE_NR) {
        json_error(arr, "NR PLMN information lists are not supported");
        return -1;
    }
    const int max_entries = mode == PLMN_INFO_MODE_LTE ? 6 : 1;
    int n;
    if (json_get_array_len_range(arr, 1, max_entries, &n) < 0)
        return -1;
    PlmnInfo *l = static_cast<PlmnInfo *>(tvk_mallocz(sizeof(PlmnInfo) * (size_t)n));
    int ids = 0;
    for (int i = 0; i < n; i++) {
        lte_snssai_list_init(&l[i].nssai);
        if (plmn_info_entry_parse(&l[i], json_array_get(arr, i), mode, 6, &ids) < 0) {
            enb_free_plmn_info_entries(l, i + 1);
            return -1;
        }
    }
    *list = l;
    *count = n;
    *n_plmn = ids;
    if (n_npn)
        *n_npn = 0;
    return 0;
}

void
enb_free_plmn_info_entries(PlmnInfo *list, int count)
{
    for (int i = 0; i < count; i++) {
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
