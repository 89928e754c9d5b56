// Transmission modes and channel-state reporting of an LTE cell's UEs:
// codebook restrictions, CSI-RS (non-zero power, zero power, interference
// measurement), periodic and aperiodic CQI, rank reporting, forced values.
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

namespace
{

// First symbol l' and slot parity of each CSI-RS configuration
// (TS 36.211 Table 6.10.5.2-1, normal CP: 0..19 both frame structures,
// 20..31 frame structure 2 only).
constexpr uint8_t csi_normal[32][2] = {
        {5, 0}, {2, 1}, {2, 1}, {2, 1}, {5, 1}, {5, 0}, {2, 1}, {2, 1}, {2, 1}, {5, 1}, {5, 0},
        {5, 0}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {5, 1}, {5, 1}, {1, 1}, {1, 1},
        {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
// TS 36.211 Table 6.10.5.2-2, extended CP: 0..15 both, 16..27 frame
// structure 2 only.
constexpr uint8_t csi_extended[28][2] = {{4, 0}, {4, 0}, {4, 1}, {4, 1}, {4, 0}, {4, 0}, {4, 1},
                                         {4, 1}, {4, 0}, {4, 0}, {4, 0}, {4, 0}, {4, 1}, {4, 1},
                                         {4, 1}, {4, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1},
                                         {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};

// Configurations of one or two ports by frame structure and CP.
int
csi_config_count(int extended, int tdd)
{
    return extended ? (tdd ? 28 : 16) : (tdd ? 32 : 20);
}

// Bits of the ZP map that may be set (four-port configurations).
int
zp_bits(int extended, int tdd)
{
    return extended ? (tdd ? 14 : 8) : (tdd ? 16 : 10);
}

// The CSI-RS configuration a bit k of the ZP map stands for.
int
zp_bit_config(int k, int extended)
{
    const int split = extended ? 8 : 10;
    return k < split ? k : split + k;
}

const JSONValue *
peek(const JSONValue *obj, const char *name)
{
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        return nullptr;
    for (int i = 0; i < obj->u.object.count; i++)
        if (!strcmp(obj->u.object.members[i].name, name))
            return obj->u.object.members[i].value;
    return nullptr;
}

// An object or an array of 1..max objects; calls fn on each.
template <typename Fn>
int
for_each_obj(const JSONValue *obj, const char *name, int max, int *count, Fn fn)
{
    *count = 0;
    JSONValue *v = json_object_get(obj, name);
    if (!v || json_get_type(v) == JSON_TYPE_NULL)
        return 0;
    if (json_get_type(v) == JSON_TYPE_OBJECT) {
        *count = 1;
        return fn(v, 0);
    }
    int n;
    if (json_get_type(v) != JSON_TYPE_ARRAY) {
        json_error(v, "object or array expected");
        return -1;
    }
    TRY(json_get_array_len_range(v, 1, max, &n));
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(v, i);
        if (json_get_type(e) != JSON_TYPE_OBJECT) {
            json_error(e, "expecting an object");
            return -1;
        }
        TRY(fn(e, i));
        *count = i + 1;
    }
    return 0;
}

void
all_ones(uint8_t *buf, int bits)
{
    memset(buf, 0, LTE_CBSR_BYTES_MAX);
    for (int i = 0; i < bits; i++)
        buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

int
cbsr_bits(int tm, int n_ant)
{
    static constexpr int two[4] = {2, 6, 4, 4};
    static constexpr int four[4] = {4, 64, 16, 16};
    return n_ant <= 2 ? two[tm - 3] : four[tm - 3];
}

bool
ap_rm_allowed(int tm, int rm)
{
    // rm12 0, rm20 1, rm22 2, rm30 3, rm31 4
    switch (tm) {
    case 0:
    case 3:
    case 7:
        return rm == 1 || rm == 3;
    case 4:
    case 6:
        return rm == 0 || rm == 2 || rm == 4;
    case 5:
        return rm == 4;
    default:
        return true;
    }
}

} // namespace

int
csi_rs_config_symbol(int config, int extended_cp, int tdd)
{
    if (config < 0 || config >= csi_config_count(extended_cp, tdd))
        return -1;
    if (extended_cp)
        return csi_extended[config][0] + 6 * csi_extended[config][1];
    return csi_normal[config][0] + 7 * csi_normal[config][1];
}

int
cqi_period_to_index_base(int cqi_period, int is_tdd)
{
    static constexpr int fdd[] = {2, 5, 10, 20, 40, 80, 160, 1, 32, 64, 128};
    static constexpr int tdd[] = {1, 5, 10, 20, 40, 80, 160};
    if (cqi_period == 0)
        return 0;
    const int *order = is_tdd ? tdd : fdd;
    const int n = is_tdd ? 7 : 11;
    int base = 0;
    for (int i = 0; i < n; i++) {
        if (order[i] == cqi_period) {
            // FDD period 1 and TDD periods 1 and 5 have no usable index.
            if ((!is_tdd && cqi_period == 1) || (is_tdd && cqi_period < 10))
                break;
            return base;
        }
        base += order[i];
    }
    config_error_exit("unsupported cqi_period=%d", cqi_period);
}

int
csi_rs_parse_period(LteCsiRsPeriod *p, const JSONValue *o)
{
    static constexpr int periods[5] = {5, 10, 20, 40, 80};
    static constexpr int bases[5] = {0, 5, 15, 35, 75};
    TRY(json_get_int_range(o, "period", 5, 80, &p->period));
    int k = 0;
    while (k < 5 && periods[k] != p->period)
        k++;
    if (k == 5) {
        json_error(json_object_get(o, "period"), "unsupported period");
        return -1;
    }
    TRY(json_get_int_range(o, "offset", 0, p->period - 1, &p->offset));
    p->config_index = bases[k] + p->offset;
    return 0;
}

int
csi_rs_collides(const LteCell *cell, int period, int offset, int resource_config)
{
    const int ext = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_EXTENDED;
    const int tdd = cell->is_tdd;
    const int n = ext ? 6 : 7;
    const int l = csi_rs_config_symbol(resource_config, ext, tdd);
    const int o = offset;
    if (o % 20 == 5)
        return 1; // SIB1
    if (o % 10 == 0 && l >= n && l <= n + 3)
        return 1; // PBCH
    if (!tdd)
        return (period == 5 && o == 0) || (o % 5 == 0 && (l == n - 2 || l == n - 1));
    if (period == 5 && o <= 1)
        return 1;
    if (cell->sf_type[o % 10] == 2)
        return 1; // DwPTS
    return o % 5 == 0 && l == 2 * n - 1;
}

int
csi_rs_check_collision(const LteCell *cell, const JSONValue *o, int period, int offset,
                       int resource_config)
{
    if (!csi_rs_collides(cell, period, offset, resource_config))
        return 0;
    const JSONValue *v = json_object_get(o, "offset");
    json_error(v ? v : o, "CSI RS must not collide with DwPTS, SIB1, PSS, SS or PBCH");
    return -1;
}

int
lte_cell_parse_csi_config(LteCell *cell, const JSONValue *obj, int port_n_ant)
{
    LteCellCsiConfig *c = &cell->csi;
    const int n_ant = c->n_antenna_dl;
    const int ext = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_EXTENDED;
    const int tdd = cell->is_tdd;
    const int n_rb_dl = cell->dl_mod_cfg.n_rb_dl;

    // 1. Transmission mode and its codebook restriction.
    int tm;
    TRY(json_get_int_range_opt(obj, "transmission_mode", 0, 6, 0, &tm));
    c->transmission_mode = tm <= 2 ? 0 : tm;
    c->cbsr_len = 0;
    if (c->transmission_mode) {
        if (n_ant < 2)
            config_error_exit("transmission mode needs at least two antennas");
        c->cbsr_len = cbsr_bits(tm, n_ant);
        all_ones(c->cbsr, c->cbsr_len);
        if (json_object_get(obj, "codebook_subset_restriction"))
            TRY(json_get_bit_string(obj, "codebook_subset_restriction", c->cbsr, c->cbsr_len));
    }

    // 2. The optional transmission mode.
    int tmo;
    TRY(json_get_int_range_opt(obj, "transmission_mode_opt", 0, 10, 0, &tmo));
    if (tmo != 0 && tmo < 7) {
        json_error(json_object_get(obj, "transmission_mode_opt"), "possible values: 0 or 7 to 10");
        return -1;
    }
    c->transmission_mode_opt = tmo;
    if (tmo == 7 && !ext && cell->n_symb_cch_cfg == 4)
        config_error_exit("cannot use TM7 with normal CP and 4 CCH symbols");
    if (cell->distributed_vrb &&
        (tmo != 0 ||
         (c->transmission_mode != 0 && c->transmission_mode != 5 && c->transmission_mode != 6)))
        fprintf(stderr, "Warning: distributed_vrb allocation is only supported with "
                        "transmission modes 1, 2, 5 or 6\n");
    c->cbsr_opt_len = 0;
    if (tmo >= 8) {
        if (n_ant < 2)
            config_error_exit("transmission mode needs at least two antennas");
        if (json_object_get(obj, "codebook_subset_restriction_opt")) {
            const int bits = tmo == 8 ? (port_n_ant == 2 ? 6 : 32)
                                      : (port_n_ant == 2   ? 6
                                         : port_n_ant <= 4 ? 64
                                                           : 109);
            TRY(json_get_bit_string(obj, "codebook_subset_restriction_opt", c->cbsr_opt, bits));
            c->cbsr_opt_len = bits;
        }
    }

    // 3. Non-zero-power CSI-RS.
    const int n_cfg = csi_config_count(ext, tdd);
    TRY(for_each_obj(obj, "csi_rs_nzp", LTE_CSI_NZP_MAX, &c->nzp_count, [&](JSONValue *e, int i) {
        LteCsiRsNzp *r = &c->nzp[i];
        TRY(csi_rs_parse_period(&r->p, e));
        TRY(json_get_int_range(e, "n_antenna", 1, 8, &r->n_antenna));
        if ((r->n_antenna & (r->n_antenna - 1)) || r->n_antenna > port_n_ant) {
            json_error(json_object_get(e, "n_antenna"), "invalid number of antennas");
            return -1;
        }
        TRY(json_get_int_range(e, "resource_config", 0, n_cfg - 1, &r->resource_config));
        TRY(csi_rs_check_collision(cell, e, r->p.period, r->p.offset, r->resource_config));
        TRY(json_get_int_range_opt(e, "scrambling_id", -1, 503, -1, &r->scrambling_id));
        if (r->scrambling_id < 0)
            r->scrambling_id = cell->dl_mod_cfg.n_id_cell;
        TRY(json_get_int_range(e, "p_c", -8, 15, &r->p_c));
        r->p_c_amp = powf(10.0f, (float)r->p_c / 20.0f);
        r->n_port_even = (r->n_antenna + 1) & ~1;
        return 0;
    }));

    // 4. Zero-power CSI-RS.
    const int b = zp_bits(ext, tdd);
    TRY(for_each_obj(obj, "csi_rs_zp", LTE_CSI_ZP_MAX, &c->zp_count, [&](JSONValue *e, int i) {
        LteCsiRsZp *r = &c->zp[i];
        TRY(csi_rs_parse_period(&r->p, e));
        int map;
        TRY(json_get_int_range(e, "resource_config_list", 0, 65535, &map));
        if (map & ((1 << (16 - b)) - 1)) {
            json_error(json_object_get(e, "resource_config_list"),
                       "only the first %d bits can be non zero", b);
            return -1;
        }
        r->resource_config_list = (uint16_t)map;
        r->n_re_per_rb = 0;
        for (int k = 0; k < 16; k++) {
            if (!(map & (0x8000 >> k)))
                continue;
            TRY(csi_rs_check_collision(cell, e, r->p.period, r->p.offset, zp_bit_config(k, ext)));
            r->n_re_per_rb += 4;
        }
        return 0;
    }));

    // 5. CSI interference measurement.
    TRY(for_each_obj(obj, "csi_im", LTE_CSI_IM_MAX, &c->im_count, [&](JSONValue *e, int i) {
        LteCsiIm *r = &c->im[i];
        TRY(csi_rs_parse_period(&r->p, e));
        TRY(json_get_int_range(e, "resource_config", 0, n_cfg - 1, &r->resource_config));
        return 0;
    }));
    if (c->im_count > 0 && c->zp_count > 0) {
        const LteCsiIm *im = &c->im[0];
        const LteCsiRsZp *zp = &c->zp[0];
        bool inside = im->p.period % zp->p.period == 0 &&
                      im->p.offset % zp->p.period == zp->p.offset % zp->p.period;
        bool in_map = false;
        for (int k = 0; k < 16; k++)
            if ((zp->resource_config_list & (0x8000 >> k)) &&
                zp_bit_config(k, ext) == im->resource_config)
                in_map = true;
        if (!(inside && in_map))
            fprintf(stderr, "Warning: CSI-IM should be contained in CSI-RS ZP\n");
    }

    // 6. Mode checks.
    const int tm_any = tmo ? tmo : c->transmission_mode;
    if (tmo == 10 && (!c->nzp_count || !c->zp_count || !c->im_count))
        config_error_exit(
                "csi_rs_nzp, csi_rs_zp and csi_im must be defined for transmission mode 10");
    if (tmo == 9) {
        if (c->zp_count > 1 || c->nzp_count > 1)
            config_error_exit("at most one csi_rs_nzp or csi_rs_zp must be defined for "
                              "transmission mode 9");
        if (c->im_count)
            config_error_exit("csi_im are not allowed with transmission mode 9");
        if (c->nzp_count == 1 && c->nzp[0].scrambling_id != cell->dl_mod_cfg.n_id_cell)
            config_error_exit("scrambling_id in csi_rs_nzp must be set to n_id_cell with "
                              "transmission mode 9");
    }
    (void)tm_any;

    // 7. Periodic CQI.
    int cqi_period;
    TRY(json_get_int_range_opt(obj, "cqi_period", 0, 160, 0, &cqi_period));
    c->cqi_index_base = cqi_period_to_index_base(cqi_period, tdd);
    if (!tdd && cell->half_duplex_ue && cqi_period >= 1 && cqi_period <= 31)
        config_error_exit("cqi_period < 32 unsupported for HD-FDD");
    cell->cqi_period = cqi_period;

    // 8. Rank reporting.
    TRY(json_get_int_range_opt(obj, "m_ri", 0, 32, 0, &c->m_ri));
    c->ri_index_base = 0;
    if (c->m_ri) {
        const JSONValue *v = json_object_get(obj, "m_ri");
        if (cqi_period == 0) {
            json_error(v, "Periodic CQI should be enabled to enable RI reporting");
            return -1;
        }
        if (n_ant < 2) {
            json_error(v, "at least two DL antennas are needed for RI reporting");
            return -1;
        }
        if (c->m_ri & (c->m_ri - 1))
            config_error_exit("unsupported m_ri=%d", c->m_ri);
        int log2 = 0;
        while ((1 << log2) < c->m_ri)
            log2++;
        c->ri_index_base = 161 * log2;
    }

    // 9. Subband CQI.
    TRY(json_get_int_range_opt(obj, "subband_cqi_k", 0, 4, 0, &c->subband_cqi_k));
    if (c->subband_cqi_k && n_rb_dl < 8) {
        json_error(json_object_get(obj, "subband_cqi_k"),
                   "Subband CQI reporting is not suitable for 1.4MHz cell");
        return -1;
    }

    // 10. Simultaneous HARQ-ACK and CQI.
    int v;
    TRY(json_get_bool_opt(obj, "simultaneousAckNackAndCQI", 1, &v));
    c->simultaneous_ack_nack_and_cqi = (uint8_t)v;
    TRY(json_get_bool_opt(obj, "simultaneousAckNackAndCQI_format3", 1, &v));
    c->simultaneous_ack_nack_and_cqi_format3 = (uint8_t)v;
    c->cqi_on_sf3_8 = 0;
    if (tdd && cell->uldl_config == 0) {
        TRY(json_get_bool_opt(obj, "cqi_on_sf3_8", 0, &v));
        c->cqi_on_sf3_8 = (uint8_t)v;
    }

    // 11. Aperiodic CQI.
    TRY(json_get_int_range_opt(obj, "ap_cqi_period", 0, 160, 0, &c->ap_cqi_period));
    if (c->ap_cqi_period) {
        if (n_rb_dl <= 7) {
            const JSONValue *br = peek(obj, "br_ue");
            const JSONValue *bo = br ? peek(br, "br_only") : nullptr;
            if (!bo || json_get_type(bo) != JSON_TYPE_BOOL || !bo->u.boolean) {
                json_error(json_object_get(obj, "ap_cqi_period"),
                           "aperiodic CQI not compatible with cell bandwidth");
                return -1;
            }
        }
        TRY(json_get_enum(obj, &c->ap_cqi_rm, "ap_cqi_rm", "rm12", 0, "rm20", 1, "rm22", 2, "rm30",
                          3, "rm31", 4, (const char *)NULL));
        if (!ap_rm_allowed(c->transmission_mode, c->ap_cqi_rm)) {
            json_error(json_object_get(obj, "ap_cqi_rm"),
                       "aperiodic CQI report mode not compatible with transmission mode");
            return -1;
        }
        c->ap_cqi_rm_opt = -1;
        if (tmo >= 8)
            TRY(json_get_enum(obj, &c->ap_cqi_rm_opt, "ap_cqi_rm_opt", "rm12", 0, "rm20", 1, "rm22",
                              2, "rm30", 3, "rm31", 4, (const char *)NULL));
        JSONValue *tl = json_object_get(obj, "ap_cqi_trigger_list");
        if (tl) {
            if (json_get_type(tl) != JSON_TYPE_ARRAY) {
                json_error(tl, "object must be an array");
                return -1;
            }
            const int n = json_array_length(tl);
            tvk_free(c->ap_cqi_trigger);
            c->ap_cqi_trigger =
                    static_cast<uint32_t *>(tvk_mallocz(sizeof(uint32_t) * (n ? n : 1)));
            c->ap_cqi_trigger_count = n;
            for (int i = 0; i < n; i++) {
                JSONValue *e = json_array_get(tl, i);
                if (json_get_type(e) != JSON_TYPE_ARRAY) {
                    json_error(e, "object must be an array");
                    return -1;
                }
                for (int k = 0; k < json_array_length(e); k++) {
                    int bit;
                    TRY(json_get_array_int_range(e, k, 0, 31, &bit));
                    c->ap_cqi_trigger[i] |= 1u << (31 - bit);
                }
            }
        }
    }

    // 12. Forced values.
    TRY(json_get_int_range_opt(obj, "forced_ri", 0, 8, 0, &c->forced_ri));
    TRY(json_get_int_range_opt(obj, "forced_cqi", -1, 15, -1, &c->forced_cqi));
    TRY(json_get_int_range_opt(obj, "forced_pmi", -1, 15, -1, &c->forced_pmi));
    if (cqi_period == 0 && c->ap_cqi_period == 0 && c->forced_cqi == -1)
        fprintf(stderr,
                "Warning: No CQI reporting configured for the cell (periodic or aperiodic) and "
                "CQI value is not forced\n(forced_cqi/forced_ri parameters not found). UE will "
                "be scheduled as if CQI=initial_cqi and RI=0\n");

    // 13. Initial CQI.
    TRY(json_get_int_range(obj, "initial_cqi", 1, 15, &c->initial_cqi));
    return 0;
}
