// RRC inactive and small-data transmission of a standalone NR cell: the
// `rrc_inactive` keys (RAN notification area, RAN paging, timers), the SDT
// thresholds and timers, and CG-SDT: its grants in the initial UL BWPs, the
// SSBs it serves, its DMRS ports and the SSB of every PUSCH of a period.
#include "enb/nr_cell/nr_sdt_cfg.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cg_cfg.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr int16_t ran_paging_cycles[4] = {32, 64, 128, 256};
constexpr int16_t t380_values[8] = {5, 10, 20, 30, 60, 120, 360, 720};
constexpr int16_t lc_sr_delay_values[8] = {0, 20, 40, 64, 128, 512, 1024, 2560};
constexpr uint32_t ul_volume_values[16] = {32,   100,  200,   400,   600,   800,   1000,  2000,
                                           4000, 8000, 9000, 10000, 12000, 24000, 48000, 96000};
constexpr int16_t t319a_values[9] = {100, 200, 300, 400, 600, 1000, 2000, 3000, 4000};
constexpr uint32_t ta_timer_values[8] = {500, 750, 1280, 1920, 2560, 5120, 10240, 0};
constexpr int16_t ta_rsrp_change_values[11] = {2, 4, 6, 8, 10, 14, 18, 22, 26, 30, 34};

const JSONValue *
key_or(const JSONValue *o, const char *name)
{
    const JSONValue *v = json_object_get(o, name);
    return v ? v : o;
}

template <typename T>
T *
zalloc(size_t n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        config_error_exit("NR cell: out of memory");
    return p;
}

int
rsrp_opt(const JSONValue *o, const char *name, int def)
{
    if (!json_object_get(o, name))
        return def;
    return json_get_int_range_fatal(o, name, -156, -30) + 156;
}

void
parse_rna(NrCell *cell, const JSONValue *ri)
{
    NrRrcInactive *r = &cell->rrc_inactive;
    JSONValue *cl, *rl;
    if (json_get_array_opt(ri, "rna_cell_list", &cl) < 0 ||
        json_get_array_opt(ri, "rna_ranac_list", &rl) < 0)
        json_fatal(ri);
    if (cl) {
        const int n = json_array_length(cl);
        r->rna_cells = zalloc<NrRnaCells>((size_t)n);
        for (int i = 0; i < n; i++) {
            const JSONValue *e = json_array_get(cl, i);
            if (json_get_type(e) != JSON_TYPE_OBJECT)
                json_error_fatal(e, "object expected");
            NrRnaCells *c = &r->rna_cells[i];
            json_get_plmn_fatal(e, "plmn", c->plmn);
            JSONValue *ids = json_get_array_fatal(e, "cell_id_list");
            c->count = json_get_array_len_range_fatal(ids, 1, NR_RNA_MAX_ENTRIES);
            for (int k = 0; k < c->count; k++) {
                const JSONValue *v = json_array_get(ids, k);
                c->cell_id[k] = (uint32_t)json_get_int_range_value_fatal(v, 0, 268435455);
            }
            r->rna_cells_count = i + 1;
        }
    }
    if (rl) {
        const int n = json_array_length(rl);
        r->rna_ranac = zalloc<NrRnaRanac>((size_t)n);
        for (int i = 0; i < n; i++) {
            const JSONValue *e = json_array_get(rl, i);
            if (json_get_type(e) != JSON_TYPE_OBJECT)
                json_error_fatal(e, "object expected");
            NrRnaRanac *a = &r->rna_ranac[i];
            a->tac = (uint32_t)json_get_int_range_fatal(e, "tac", 0, 16777215);
            JSONValue *codes = json_get_array_fatal(e, "ranac_list");
            a->count = json_get_array_len_range_fatal(codes, 1, NR_RNA_MAX_ENTRIES);
            for (int k = 0; k < a->count; k++)
                a->ranac[k] = (uint8_t)json_get_array_int_range_fatal(codes, k, 0, 255);
            r->rna_ranac_count = i + 1;
        }
    }
}

// DMRS ports of one occasion: 4 (type 1, single symbol), 8 (type 1,
// double), 6 (type 2, single), 12 (type 2, double).
int
dmrs_port_count(const NrPuschDmrs *d)
{
    const int single = d->type == 0 ? 4 : 6;
    return d->max_len == 2 ? 2 * single : single;
}

void
parse_cg_sdt(NrCell *cell, NrSdt *sdt, const JSONValue *c)
{
    NrCgSdt *g = &sdt->cg;
    g->rsrp_threshold_ssb = (uint8_t)rsrp_opt(c, "rsrp_threshold_ssb", sdt->rsrp_threshold);
    g->ta_timer_idx = (uint8_t)json_get_enum_int32_fatal(c, "time_alignment_timer", ta_timer_values, 8);
    g->ta_valid_rsrp_change_idx = -1;
    if (json_object_get(c, "ta_valid_rsrp_change_threshold"))
        g->ta_valid_rsrp_change_idx = (int8_t)json_get_enum_int_fatal(
                c, "ta_valid_rsrp_change_threshold", ta_rsrp_change_values, 11);
    // Grants of the initial UL BWP and of the RedCap initial UL BWP.
    const JSONValue *gr = json_object_get(c, "grant");
    if (gr) {
        nr_parse_configured_grant(cell, &cell->ul_bwp[0], &g->grant, gr, 1);
        g->grant_present = 1;
    }
    const JSONValue *grr = nullptr;
    // The RedCap initial UL BWP is named by its identifier, not its index.
    NrUlBwp *rc_bwp = cell->redcap.allow && cell->redcap.initial_ul_bwp != 0
                              ? nr_cell_get_ul_bwp(cell, cell->redcap.initial_ul_bwp)
                              : nullptr;
    if (rc_bwp)
        grr = json_object_get(c, "grant_redcap");
    if (grr) {
        nr_parse_configured_grant(cell, rc_bwp, &g->grant_redcap, grr, 1);
        g->grant_redcap_present = 1;
    }
    if (!gr && !grr)
        json_error_fatal(c, "grant and/or grant_redcap object is missing");
    if (gr && grr &&
        (g->grant.dmrs.type != g->grant_redcap.dmrs.type ||
         g->grant.dmrs.max_len != g->grant_redcap.dmrs.max_len ||
         g->grant.period != g->grant_redcap.period))
        json_error_fatal(c, "grant and grant_redcap configuration objects must use the same dmrs "
                            "and period configuration");
    const NrCgConfig *ref = gr ? &g->grant : &g->grant_redcap;

    // SSBs served.
    const uint64_t tx = cell->ssb_bitmap;
    g->ssb_subset = tx;
    if (json_object_get(c, "ssb_subset_bitmap"))
        g->ssb_subset = json_get_bit_string_u64_fatal(c, "ssb_subset_bitmap", cell->ssb_l);
    if (g->ssb_subset & ~tx)
        json_error_fatal(key_or(c, "ssb_subset_bitmap"),
                         "ssb_subset_bitmap should be a subset of ssb_pos_bitmap");
    if (!g->ssb_subset)
        json_error_fatal(key_or(c, "ssb_subset_bitmap"), "At least one SSB should be mapped for CG-SDT");
    int n_ssb = 0;
    for (int i = 0; i < 64; i++)
        n_ssb += (int)((g->ssb_subset >> i) & 1);
    int j = 0;
    for (int i = 0; i < 64; i++)
        if ((g->ssb_subset >> i) & 1)
            g->ssb_list[j++] = (uint8_t)i;
    TVK_ASSERT(j == n_ssb);
    g->n_ssb = n_ssb;

    // SSBs per occasion (R) and occasions per SSB (P).
    g->ssb_per_pusch_idx = (uint8_t)json_get_enum_fatal(c, "ssb_per_cg_pusch", "1/8", 0, "1/4", 1,
                                                        "1/2", 2, "1", 3, "2", 4, "4", 5, "8", 6,
                                                        "16", 7, nullptr);
    const int z = g->ssb_per_pusch_idx;
    const int r = z <= 3 ? 1 : 1 << (z - 3);
    const int p = z <= 3 ? 8 >> z : 1;

    // DMRS ports: the PUSCHs that share one occasion.
    // Without a bitmap: as many of the first ports as one occasion takes.
    const int n_ports = dmrs_port_count(&ref->dmrs);
    const int n_def = n_ports < NR_CG_SDT_MAX_DMRS_PORTS ? n_ports : NR_CG_SDT_MAX_DMRS_PORTS;
    g->dmrs_ports_bitmap = (uint32_t)((1u << n_def) - 1);
    if (json_object_get(c, "dmrs_ports_bitmap"))
        g->dmrs_ports_bitmap = (uint32_t)json_get_bit_string_u64_fatal(c, "dmrs_ports_bitmap", n_ports);
    int n_dmrs = 0;
    for (int i = 0; i < n_ports; i++)
        n_dmrs += (int)((g->dmrs_ports_bitmap >> i) & 1);
    j = 0;
    for (int i = 0; i < n_ports; i++)
        if ((g->dmrs_ports_bitmap >> i) & 1)
            g->dmrs_ports[j++] = (uint8_t)i;
    TVK_ASSERT(j == n_dmrs);
    if (n_dmrs == 0)
        json_error_fatal(key_or(c, "dmrs_ports_bitmap"), "dmrs_ports_bitmap must select a port");
    if (n_dmrs > NR_CG_SDT_MAX_DMRS_PORTS)
        json_error_fatal(key_or(c, "dmrs_ports_bitmap"),
                         "No more than %d (%d) CG-SDT PUSCH can be multiplexed, please reduce "
                         "dmrs_ports_bmp",
                         NR_CG_SDT_MAX_DMRS_PORTS, n_dmrs);
    g->n_dmrs = n_dmrs;

    // Occasions and the SSB of each PUSCH.
    const int needed = (((n_ssb + r - 1) / r) * p + n_dmrs - 1) / n_dmrs;
    const int period_ms = ref->period >> cell->ul_mu;
    g->occ_per_period = nr_cg_sdt_occasions_per_period(period_ms, needed);
    g->pusch_per_period = g->occ_per_period * n_dmrs;
    g->pusch_ssb = zalloc<int16_t>((size_t)g->pusch_per_period);
    for (int k = 0; k < g->pusch_per_period; k++) {
        const int pos = (k / p) * r;
        g->pusch_ssb[k] = (int16_t)(pos < n_ssb ? pos : -1);
    }
    g->present = 1;
}

} // namespace

int
nr_cg_sdt_occasions_per_period(int period_ms, int needed)
{
    static const int16_t pow2[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    static const int16_t c16[10] = {1, 2, 4, 5, 8, 10, 16, 20, 40, 80};
    static const int16_t c24[8] = {1, 2, 4, 5, 8, 10, 20, 40};
    static const int16_t c40[6] = {1, 2, 4, 5, 10, 20};
    static const int16_t c72[4] = {1, 2, 5, 10};
    static const int16_t c128[2] = {1, 5};
    const int16_t *c;
    int n;
    if (period_ms > 0 && period_ms % 5 == 0) {
        const int q = period_ms / 5;
        c = pow2;
        n = q < 2 ? 8 : __builtin_clz((unsigned)(q - 1)) - 24;
        if (n < 1)
            n = 1;
    } else {
        TVK_ASSERT(period_ms <= 128);
        if (period_ms < 16) {
            c = c16;
            n = 10;
        } else if (period_ms < 24) {
            c = c24;
            n = 8;
        } else if (period_ms < 40) {
            c = c40;
            n = 6;
        } else if (period_ms < 72) {
            c = c72;
            n = 4;
        } else {
            c = c128;
            n = 2;
        }
    }
    for (int i = 0; i < n; i++)
        if (c[i] >= needed)
            return c[i];
    return c[n - 1];
}

void
nr_parse_sdt(NrCell *cell, const JSONValue *ri)
{
    NrSdt *s = &cell->rrc_inactive.sdt;
    s->rsrp_threshold = NR_RSRP_ABSENT;
    JSONValue *o = nullptr;
    if (json_get_object_opt(ri, "sdt", nullptr, &o) < 0)
        json_fatal(ri);
    if (!o)
        return;
    s->rsrp_threshold = (uint8_t)rsrp_opt(o, "rsrp_threshold", NR_RSRP_ABSENT);
    s->lc_sr_delay_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "logical_channel_sr_delay_timer",
                                                              lc_sr_delay_values, 8, 0);
    s->ul_data_volume_idx = (uint8_t)json_get_enum_int32_fatal(o, "ul_data_volume_threshold",
                                                               ul_volume_values, 16);
    s->ul_data_volume = (int32_t)ul_volume_values[s->ul_data_volume_idx];
    s->t319a_idx = (uint8_t)json_get_enum_int_fatal(o, "t319a", t319a_values, 9);
    s->t319a = t319a_values[s->t319a_idx];
    const int max = s->t319a * 8 / 10;
    s->session_inactivity_timer =
            json_get_int_range_opt_fatal(o, "session_inactivity_timer", 10, max, s->t319a * 2 / 10);
    s->session_max_duration = json_get_int_range_opt_fatal(o, "session_max_duration", 10, max, max);
    s->continue_rohc = (uint8_t)json_get_enum_opt_fatal(o, "continue_rohc_context", 0, "none", 0,
                                                        "cell", 1, nullptr);
    JSONValue *c = nullptr;
    if (json_get_object_opt(o, "configured_grant", nullptr, &c) < 0)
        json_fatal(o);
    if (c)
        parse_cg_sdt(cell, s, c);
    if (!(cell->feature_mask & NR_FEATURE_SDT))
        json_error_fatal(o, "At least one element of prach_feature_preambles in one BWP should "
                            "have the sdt feature when sdt is configured");
    s->present = 1;
}

int
nr_parse_rrc_inactive(NrCell *cell, const JSONValue *obj)
{
    NrRrcInactive *r = &cell->rrc_inactive;
    r->t380_idx = 255;
    r->sdt.rsrp_threshold = NR_RSRP_ABSENT;
    JSONValue *ri = nullptr;
    if (json_get_object_opt(obj, "rrc_inactive", nullptr, &ri) < 0)
        return -1;
    if (!ri)
        return 0;
    r->full_resume_id = (uint8_t)json_get_bool_opt_fatal(ri, "use_full_resume_id", 0);
    parse_rna(cell, ri);
    r->ran_paging_cycle_idx =
            (uint8_t)json_get_enum_int_fatal(ri, "ran_paging_cycle", ran_paging_cycles, 4);
    r->ran_paging_max_retx = (uint8_t)json_get_int_range_opt_fatal(ri, "ran_paging_max_retx", 0, 10, 4);
    if (json_object_get(ri, "t380_mins"))
        r->t380_idx = (uint8_t)json_get_enum_int_fatal(ri, "t380_mins", t380_values, 8);
    r->inactivity_timer = json_get_int_range_opt_fatal(ri, "inactivity_timer", 0, 3600000,
                                                       cell->inactivity_timer);
    r->release_timer_mins = json_get_int_range_opt_fatal(ri, "release_timer_mins", 0, 1440, 0);
    r->continue_rohc = (uint8_t)json_get_bool_opt_fatal(ri, "continue_rohc_context", 0);
    nr_parse_sdt(cell, ri);
    r->present = 1;
    return 0;
}

void
nr_rrc_inactive_free(NrCell *cell)
{
    NrRrcInactive *r = &cell->rrc_inactive;
    tvk_free(r->rna_cells);
    tvk_free(r->rna_ranac);
    r->rna_cells = nullptr;
    r->rna_ranac = nullptr;
    r->rna_cells_count = 0;
    r->rna_ranac_count = 0;
    nr_cg_free(&r->sdt.cg.grant);
    nr_cg_free(&r->sdt.cg.grant_redcap);
    tvk_free(r->sdt.cg.pusch_ssb);
    r->sdt.cg.pusch_ssb = nullptr;
    r->sdt.cg.pusch_per_period = 0;
}
