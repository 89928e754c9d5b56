// Shared protocol-configuration readers: warning areas, global node
// identities, S-NSSAIs, NIDs, accelerator settings and custom bands.
#include "common/proto_config.h"

#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <math.h>
#include <string.h>

/* ---- Warning areas ---- */

static const struct {
    const char *name;
    int type;
    size_t item_size;
} warning_area_kinds[] = {
        {"cell_id_list", LTE_WARNING_AREA_CELL_ID, sizeof(LteWarningEutraCell)},
        {"tai_list", LTE_WARNING_AREA_TAI, 0}, // item size depends on the NR switch
        {"emergency_area_id_list", LTE_WARNING_AREA_EMERGENCY, sizeof(uint32_t)},
        {"nr_cell_id_list", LTE_WARNING_AREA_NR_CELL_ID, sizeof(LteWarningNrCell)},
};

void
lte_parse_warning_area_list(LteWarningArea *out, const JSONValue *obj, const char *name, int nr)
{
    out->type = LTE_WARNING_AREA_NONE;
    out->count = 0;
    out->items = NULL;
    if (!obj)
        return;
    int type = 0;
    size_t item_size = 0;
    for (const auto &k : warning_area_kinds) {
        if (strcmp(k.name, name) == 0 && (nr || k.type != LTE_WARNING_AREA_NR_CELL_ID)) {
            type = k.type;
            item_size = k.item_size;
        }
    }
    JSONValue *arr = type ? json_object_get(obj, name) : NULL;
    if (!arr) {
        if (nr)
            json_error_fatal(obj, "no cell_id_list, nr_cell_id_list, tai_list or "
                                  "emergency_area_id_list object present");
        json_error_fatal(obj, "no cell_id_list, tai_list or emergency_area_id_list object present");
    }
    if (type == LTE_WARNING_AREA_TAI)
        item_size = nr ? sizeof(LteWarningTai) : sizeof(LteWarningTai16);
    int n = json_get_array_len_range_fatal(arr, 1, 65535);
    void *items = tvk_mallocz(item_size * (size_t)n);
    if (!items)
        json_error_fatal(arr, "out of memory");
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        switch (type) {
        case LTE_WARNING_AREA_CELL_ID: {
            LteWarningEutraCell *c = static_cast<LteWarningEutraCell *>(items) + i;
            json_get_plmn_fatal(e, "plmn", c->plmn);
            c->cell_id = (uint32_t)json_get_int_range_fatal(e, "cell_id", 0, 0xFFFFFFF);
            break;
        }
        case LTE_WARNING_AREA_TAI:
            if (nr) {
                LteWarningTai *t = static_cast<LteWarningTai *>(items) + i;
                json_get_plmn_fatal(e, "plmn", t->plmn);
                t->tac = (uint32_t)json_get_int_range_fatal(e, "tac", 0, 0xFFFFFF);
            } else {
                LteWarningTai16 *t = static_cast<LteWarningTai16 *>(items) + i;
                json_get_plmn_fatal(e, "plmn", t->plmn);
                t->tac = (uint16_t)json_get_int_range_fatal(e, "tac", 0, 0xFFFF);
            }
            break;
        case LTE_WARNING_AREA_EMERGENCY:
            static_cast<uint32_t *>(items)[i] =
                    (uint32_t)json_get_array_int_range_fatal(arr, i, 0, 0xFFFFFF);
            break;
        case LTE_WARNING_AREA_NR_CELL_ID: {
            LteWarningNrCell *c = static_cast<LteWarningNrCell *>(items) + i;
            json_get_plmn_fatal(e, "plmn", c->plmn);
            c->cell_id = (uint64_t)json_get_int64_range_fatal(e, "cell_id", 0, 0xFFFFFFFFFLL);
            break;
        }
        }
    }
    out->type = type;
    out->count = n;
    out->items = items;
}

void
lte_warning_area_free(LteWarningArea *a)
{
    tvk_free(a->items);
    a->items = NULL;
    a->type = LTE_WARNING_AREA_NONE;
    a->count = 0;
}

/* ---- Global node identities ---- */

int
lte_parse_global_enb_id(const JSONValue *obj, LteGlobalNodeId *out)
{
    static const int id_bits[] = {18, 20, 21, 28};
    if (!obj)
        return -1;
    LteGlobalNodeId g = {};
    int type, id;
    if (json_get_plmn(obj, "plmn", g.plmn) < 0 ||
        json_get_enum_opt(obj, &type, "enb_type", LTE_ENB_TYPE_MACRO, "short_macro",
                          LTE_ENB_TYPE_SHORT_MACRO, "macro", LTE_ENB_TYPE_MACRO, "long_macro",
                          LTE_ENB_TYPE_LONG_MACRO, "home", LTE_ENB_TYPE_HOME,
                          (const char *)NULL) < 0 ||
        json_get_int_range(obj, "enb_id", 0, (1 << id_bits[type]) - 1, &id) < 0)
        return -1;
    g.kind = (uint8_t)type;
    g.id = (uint32_t)id;
    *out = g;
    return 0;
}

int
lte_parse_global_gnb_id(const JSONValue *obj, LteGlobalNodeId *out)
{
    if (!obj)
        return -1;
    LteGlobalNodeId g = {};
    int bits;
    int64_t id;
    // The identity is encoded with gnb_id_bits bits later on: a wider value
    // is refused here rather than cut.
    if (json_get_plmn(obj, "plmn", g.plmn) < 0 ||
        json_get_int_range(obj, "gnb_id_bits", 22, 32, &bits) < 0 ||
        json_get_int64_range(obj, "gnb_id", 0, ((int64_t)1 << bits) - 1, &id) < 0)
        return -1;
    g.kind = (uint8_t)bits;
    g.id = (uint32_t)id;
    *out = g;
    return 0;
}

int
lte_global_node_id_equal(const LteGlobalNodeId *a, const LteGlobalNodeId *b)
{
    return memcmp(a->plmn, b->plmn, 3) == 0 && a->kind == b->kind && a->id == b->id;
}

/* ---- S-NSSAI ---- */

int
lte_snssai_equal(const LteSnssai *a, const LteSnssai *b)
{
    return a->sst == b->sst && a->sd_present == b->sd_present && (!a->sd_present || a->sd == b->sd);
}

void
lte_snssai_list_init(LteSnssaiList *l)
{
    l->items = NULL;
    l->capacity = 0;
    l->count = 0;
}

int
lte_snssai_list_add(LteSnssaiList *l, const LteSnssai *s)
{
    if (tvk_array_grow(reinterpret_cast<void **>(&l->items), sizeof(LteSnssai), &l->capacity,
                       l->count + 1, 0) < 0)
        return -1;
    l->items[l->count++] = *s;
    return 0;
}

int
lte_snssai_list_find(const LteSnssaiList *l, const LteSnssai *s)
{
    for (int i = 0; i < l->count; i++)
        if (lte_snssai_equal(&l->items[i], s))
            return i;
    return -1;
}

int
lte_snssai_list_has(const LteSnssai *s, const LteSnssaiList *l)
{
    return lte_snssai_list_find(l, s) >= 0;
}

void
lte_snssai_list_free(LteSnssaiList *l)
{
    tvk_free(l->items);
    lte_snssai_list_init(l);
}

int
json_parse_snssai(LteSnssai *out, const JSONValue *obj)
{
    int sst, sd = 0;
    JSONValue *m;
    if (json_get_int_range(obj, "sst", 0, 255, &sst) < 0 ||
        json_object_get_checked(obj, "sd", &m) < 0 ||
        (m && json_get_int_range(obj, "sd", 0, 0xfffffe, &sd) < 0))
        return -1;
    out->sst = (uint8_t)sst;
    out->sd_present = m != NULL;
    out->sd = (uint32_t)sd;
    return 0;
}

int
json_parse_snssai_list(LteSnssaiList *out, const JSONValue *array, int min_count, int max_count)
{
    const int n = json_array_length(array);
    if (n < min_count || n > max_count) {
        json_error(array, "invalid number of S-NSSAI");
        return -1;
    }
    lte_snssai_list_init(out);
    if (n <= 0)
        return 0;
    out->items = tvk_new_array<LteSnssai>((size_t)n);
    if (!out->items)
        return -1;
    out->count = out->capacity = n;
    for (int i = 0; i < n; i++) {
        if (json_parse_snssai(&out->items[i], json_array_get(array, i)) < 0) {
            lte_snssai_list_free(out);
            return -1;
        }
    }
    return 0;
}

/* ---- NID ---- */

int
lte_parse_nid(const JSONValue *obj, const char *name, uint64_t *out)
{
    JSONValue *m = json_get_field(obj, name);
    if (!m)
        return -1;
    const char *s = json_get_string(m);
    if (!s) {
        json_error(m, "string expected");
        return -1;
    }
    if (strlen(s) != 10) {
        json_error(m, "10 digits expected");
        return -1;
    }
    uint64_t v = 0;
    for (int i = 0; i < 10; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) {
            json_error(m, "Hexadecimal digits expected in NID");
            return -1;
        }
        v = v << 4 | (uint64_t)d;
    }
    int mode;
    if (json_get_enum_opt(obj, &mode, "assignment_mode", 1, "self", 1, "coordinated_1", 0,
                          "coordinated_2", 2, (const char *)NULL) < 0) {
        json_error(obj, "Invalid NID assignment mode");
        return -1;
    }
    *out = v | (uint64_t)mode << 40;
    return 0;
}

/* ---- Accelerator client ---- */

char *
vrb_parse_config(const JSONValue *root, const char *prog_path, const char **pcie_addr,
                 const char **vfio_token, uint32_t *pool_size, uint32_t *burst_size)
{
    const char *lib = json_get_string_opt_fatal(root, "vrb_lib_path", NULL);
    if (!lib)
        return NULL;
    *pcie_addr = json_get_string_opt_fatal(root, "vrb_pcie_addr", NULL);
    *vfio_token = json_get_string_opt_fatal(root, "vrb_vfio_token", NULL);
    if (json_get_uint_opt(root, "vrb_pool_size", 0, pool_size) < 0 ||
        json_get_uint_opt(root, "vrb_burst_size", 0, burst_size) < 0)
        json_fatal(root);
    const char *slash = prog_path ? strrchr(prog_path, '/') : NULL;
    char *path = lib[0] != '/' && slash
                         ? tvk_asprintf("%.*s/%s", (int)(slash - prog_path), prog_path, lib)
                         : tvk_strdup(lib);
    if (!path)
        json_error_fatal(root, "out of memory");
    return path;
}

/* ---- Custom frequency bands ---- */

// A frequency in MHz, within what the band records hold (0 to 100 GHz).
static double
band_freq_mhz(const JSONValue *obj, const char *name)
{
    return json_get_double_range_fatal(obj, name, 0, 100000);
}

static void
parse_custom_lte_band(const JSONValue *obj)
{
    int band = json_get_int_range_fatal(obj, "band", 1, 256);
    LteBandParams p = {};
    p.n_dl_min = json_get_int_range_fatal(obj, "dl_earfcn_min", 0, 262143);
    p.n_dl_max = json_get_int_range_fatal(obj, "dl_earfcn_max", 0, 262143);
    p.dl_freq = llround(band_freq_mhz(obj, "dl_freq_min") * 1e6);
    if (json_object_get(obj, "ul_earfcn_min")) {
        p.n_ul_min = json_get_int_range_fatal(obj, "ul_earfcn_min", 0, 262143);
        p.n_ul_max = json_get_int_range_fatal(obj, "ul_earfcn_max", 0, 262143);
        p.ul_freq = llround(band_freq_mhz(obj, "ul_freq_min") * 1e6);
    } else {
        p.n_ul_min = p.n_dl_min;
        p.n_ul_max = p.n_dl_max;
        p.ul_freq = p.dl_freq;
    }
    p.flags = json_get_bool_opt_fatal(obj, "ntn", 0) ? LTE_BAND_FLAG_NTN : 0;
    if (lte_band_set_custom(band, &p) < 0)
        json_error_fatal(obj, "Invalid frequency band parameters");
}

static void
parse_custom_nr_band(const JSONValue *obj)
{
    NrBand b = {};
    b.band = (uint16_t)json_get_int_range_fatal(obj, "band_nr", 1, 1024);
    b.dl_min = (int32_t)lround(band_freq_mhz(obj, "dl_freq_min") * 10);
    b.dl_max = (int32_t)lround(band_freq_mhz(obj, "dl_freq_max") * 10);
    if (json_object_get(obj, "ul_freq_min")) {
        b.ul_min = (int32_t)lround(band_freq_mhz(obj, "ul_freq_min") * 10);
        b.ul_max = (int32_t)lround(band_freq_mhz(obj, "ul_freq_max") * 10);
    } else {
        b.ul_min = b.dl_min;
        b.ul_max = b.dl_max;
    }
    JSONValue *scs = json_get_array_fatal(obj, "ssb_scs");
    for (int i = 0, n = json_array_length(scs); i < n; i++)
        b.ssb_scs_mask |= (uint8_t)json_get_enum_value_fatal(
                json_array_get(scs, i), "15", NR_SSB_SCS_15, "30", NR_SSB_SCS_30, "120",
                NR_SSB_SCS_120, "240", NR_SSB_SCS_240, (const char *)NULL);
    b.raster = (uint8_t)json_get_enum_fatal(
            obj, "f_raster", "100", NR_RASTER_100, "15", NR_RASTER_15, "15_30", NR_RASTER_15_30,
            "15_30_100", NR_RASTER_15_30_100, "60_120", NR_RASTER_60_120, "100_enhanced",
            NR_RASTER_100_ENHANCED, (const char *)NULL);
    uint16_t flags = 0;
    if (json_get_bool_fatal(obj, "ssb_case_c"))
        flags |= NR_BAND_FLAG_SSB_CASE_C;
    if (json_get_bool_fatal(obj, "min_40mhz_bw"))
        flags |= NR_BAND_FLAG_MIN_BW_40;
    flags |= (uint16_t)json_get_enum_opt_fatal(
            obj, "delta_gscn", 0, "1", 0, "3", NR_BAND_FLAG_GSCN_STEP_3, "7",
            NR_BAND_FLAG_GSCN_STEP_7, "16", NR_BAND_FLAG_GSCN_STEP_16, (const char *)NULL);
    if (json_get_bool_opt_fatal(obj, "ntn", 0))
        flags |= NR_BAND_FLAG_NTN;
    b.flags = flags;
    if (nr_band_set_custom(&b) < 0)
        json_error_fatal(obj, "out of memory");
}

void
lte_parse_custom_freq_band(const JSONValue *band)
{
    if (!band || band->type != JSON_TYPE_OBJECT)
        json_error_fatal(band, "expecting an object");
    if (json_object_get(band, "band_nr"))
        parse_custom_nr_band(band);
    else
        parse_custom_lte_band(band);
}

void
lte_parse_custom_freq_bands(const JSONValue *obj, const char *name)
{
    JSONValue *m = json_object_get(obj, name ? name : "custom_freq_band");
    if (!m)
        return;
    if (m->type != JSON_TYPE_ARRAY) {
        lte_parse_custom_freq_band(m);
        return;
    }
    for (int i = 0, n = json_array_length(m); i < n; i++)
        lte_parse_custom_freq_band(json_array_get(m, i));
}
