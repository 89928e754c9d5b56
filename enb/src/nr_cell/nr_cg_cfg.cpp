// PUSCH configured grants: the keys of a grant object, its DMRS, the
// frequency region of its occasions (clear of the PUCCH band edges, the
// small-data grant below the BWP's own one) and the map of the slots and
// frequency positions where an occasion may fall (enough UL symbols, not on
// a PRACH occasion).
#include "enb/nr_cell/nr_cg_cfg.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_srs_rx.h"

#include <string.h>

// Turns one JSON grant object into a filled NrCgConfig. Many keys that are left out take their
// value from the uplink BWP, so that BWP and the cell's PRACH, TDD and PUSCH settings have to be
// filled in first. nr_parse_configured_grant runs in a fixed order (waveform, allocation type,
// size, layers, DMRS, period, region, slot map) because later steps read fields set by earlier
// ones. Bad input ends the process through the error helpers, and the enabled flag is set last.
// The two buffers belong to the grant and are released by nr_cg_free.
const int16_t nr_cg_periodicities[NR_CG_PERIODICITIES] = {
        1, 2, 4, 5, 8, 10, 16, 20, 32, 40, 64, 80, 128, 160, 256, 320, 512, 640, 1024, 1280, 2560, 5120};

namespace
{

// Gives an error message the closest place to point at: the value of the key, or the enclosing
// object when the key is absent and a default was refused.
const JSONValue *
key_or(const JSONValue *o, const char *name)
{
    const JSONValue *v = json_object_get(o, name);
    return v ? v : o;
}

[[noreturn]] void
cg_oom()
{
    config_error_exit("NR cell: out of memory");
}

// DMRS of the grant (layers already known).
void
parse_cg_dmrs(const NrCell *cell, const NrUlBwp *bwp, NrCgConfig *cg, const JSONValue *o)
{
    (void)cell;
    JSONValue *d = nullptr;
    if (json_get_object_opt(o, "dmrs", nullptr, &d) < 0)
        json_fatal(o);
    // The grant works on its own copy of the BWP's first present DMRS set, so keys of its dmrs
    // object do not change the BWP.
    cg->dmrs = bwp->dmrs[0].present ? bwp->dmrs[0] : bwp->dmrs[1];
    if (d)
        nr_pusch_parse_dmrs(bwp, &cg->dmrs, d);
    // A small-data grant has one layer, so the antenna-port steps are skipped. Length and CDM
    // group count are set after the dmrs object was read and override it.
    if (cg->sdt) {
        cg->dmrs.dmrs_len = cg->dmrs.max_len;
        cg->dmrs.n_cdm_groups = (uint8_t)(cg->tf_precoding ? 2 : cg->dmrs.type + 1);
        return;
    }
    if (bwp->n_layer) {
        if (d && nr_pusch_parse_dmrs_ports(cg->tf_precoding, bwp->n_layer, &cg->dmrs, d) < 0)
            json_fatal(d);
        return;
    }
    // With no layer count fixed in the BWP the values are derived: one symbol, one CDM group up to
    // 2 layers without transform precoding, else two, and ports numbered from 0.
    NrPuschDmrs *dm = &cg->dmrs;
    dm->dmrs_len = 1;
    dm->n_cdm_groups = (uint8_t)(!cg->tf_precoding && cg->n_layer <= 2 ? 1 : 2);
    for (int i = 0; i < NR_PUSCH_MAX_LAYERS; i++)
        dm->ports[i] = (uint8_t)i;
    if (find_ul_dci_ant_port(0, cg->tf_precoding, dm->type, dm->max_len, cg->n_layer, dm, 0, 0) < 0)
        json_error_fatal(d ? d : o, "invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination");
}

// The frequency region of the occasions.
void
place_region(const NrCell *cell, const NrUlBwp *bwp, NrCgConfig *cg, const JSONValue *o,
             int l_crb_max)
{
    (void)cell;
    // PUCCH sits at both BWP edges, so half of its maximum, rounded up, is kept clear at an edge:
    // 5 RBs give 3.
    const int w = (bwp->pucch.n_rb_max + 1) / 2;
    const int p = cg->ra_type == 0 && cg->rbg.rbg_size ? cg->rbg.rbg_size : 1;
    const int rb_start = json_get_int_range_opt_fatal(o, "rb_start", -1, bwp->rb_count - l_crb_max, -1);
    if (rb_start >= 0) {
        if (rb_start < w)
            json_error_fatal(key_or(o, "rb_start"),
                             "rb_start is too low, Coonfigured Grants will overlap with PUCCH");
        cg->first_rb = (uint16_t)(bwp->rb_start + rb_start);
        // RBG boundaries follow absolute RB numbers, hence the test on first_rb. Offset 0 is
        // exempt because the first RBG starts with the BWP even when it is cut short.
        if (cg->ra_type == 0 && rb_start > 0 && cg->first_rb % p != 0)
            json_error_fatal(key_or(o, "rb_start"),
                             "rb_start should coincide with the RBG boundary for RA type 0");
        return;
    }
    // Automatic placement packs the region under the upper PUCCH edge: 106 RBs, 4 kept clear and a
    // region of 24 give offset 78.
    int i = bwp->rb_count - w - l_crb_max;
    const NrCgConfig *own = &bwp->cg_config;
    if (cg->sdt && own->enabled && own->first_rb - bwp->rb_start >= i)
        i -= own->n_pos * own->l_crb;
    // Rounding goes down so the region cannot slide into the upper PUCCH RBs. With RBGs of 8 and a
    // BWP at RB 0, offset 78 becomes 72.
    if (cg->ra_type == 0)
        i -= (bwp->rb_start + i) % p;
    if (i < w)
        json_error_fatal(o, "Too many RBs are reserved for Configured Grants, they overlap with "
                            "PUCCH");
    cg->first_rb = (uint16_t)(bwp->rb_start + i);
}

// Occasion map: 3 where a PUSCH cannot go or where the position meets a
// PRACH occasion.
void
build_occasion_map(const NrCell *cell, NrCgConfig *cg)
{
    const NrPrachCfg *pr = &cell->prach;
    const int mu = cell->ul_mu, n20 = 20 << mu, n10 = 10 << mu;
    // One byte per slot and frequency position; slot s of position pos is at pos * period + s.
    const int n = cg->n_pos * cg->period;
    cg->occ_map = static_cast<uint8_t *>(tvk_mallocz((size_t)n));
    if (!cg->occ_map)
        cg_oom();
    const int x = pr->row ? pr->row->x : 1;
    const int pa = pr->first_rb, pb = pr->first_rb + (pr->n_rb << pr->fdm_idx);
    // A period that is a multiple of x frames meets PRACH at fixed slots, so the slot test
    // applies. Otherwise the two drift against each other and frequency overlap alone rules a
    // position out. With 20 slots per frame and x = 1, period 40 is aligned and 10 is not.
    const bool period_aligned = cg->period % (n10 * x) == 0;
    int counter = 0;
    for (int i = 0; i < n; i++) {
        const int pos = i / cg->period, s = i % cg->period, t = s % n20;
        // 1. A PRACH occasion starts in this slot (the slot index holds the
        // frame parity of the configuration).
        if (pr->slot_index && pr->slot_index[t].count > 0)
            counter = pr->duration_slots;
        const int ul_symbs = cell->is_tdd ? cell->tdd.ul_symbs[t] : 14;
        uint8_t e = NR_CG_OCC_USABLE;
        if (ul_symbs < cell->pusch.min_ul_symb) {
            e = NR_CG_OCC_NOT_USABLE;
        } else if (counter != 0 || !period_aligned) {
            const int a = cg->first_rb + pos * cg->l_crb, b = a + cg->l_crb;
            if (a < pb && pa < b)
                e = NR_CG_OCC_NOT_USABLE;
        }
        cg->occ_map[i] = e;
        // Counting down after the slot was judged covers the starting slot and the duration_slots
        // - 1 slots after it.
        if (counter > 0)
            counter--;
    }
}

} // namespace

void
nr_parse_configured_grant(NrCell *cell, NrUlBwp *bwp, NrCgConfig *cg, const JSONValue *o, int sdt)
{
    TVK_ASSERT((cg == &bwp->cg_config) == (sdt == 0));
    // The old buffers must go before the memset wipes their pointers, so on entry the object has
    // to be zeroed or already parsed. A null JSON object leaves the grant zeroed and disabled.
    nr_cg_free(cg);
    memset(cg, 0, sizeof(*cg));
    if (!o)
        return;
    if (json_get_type(o) != JSON_TYPE_OBJECT)
        json_error_fatal(o, "object expected");
    cg->sdt = (uint8_t)(sdt != 0);
    cg->tf_precoding = (uint8_t)json_get_bool_opt_fatal(o, "tf_precoding", bwp->tf_precoding);
    cg->mcs_table = (uint8_t)json_get_enum_opt_fatal(
            o, "mcs_table", cg->tf_precoding ? bwp->mcs_table_tp : bwp->mcs_table, "qam64", 0,
            "qam256", 1, "qam64LowSE", 2, nullptr);
    cg->rbg_size = (uint8_t)json_get_enum_opt_fatal(o, "rbg_size", bwp->rbg_size, "config1", 0,
                                                    "config2", 1, nullptr);
    cg->ra_type = (uint8_t)json_get_enum_opt_fatal(o, "ra_type", bwp->ra_type == 0 ? 0 : 1, "type0",
                                                   0, "type1", 1, nullptr);
    if (cg->ra_type == 0 && cg->tf_precoding)
        json_error_fatal(key_or(o, "ra_type"), "RB alloc type 0 not allowed with transform precoding");
    if (cg->ra_type == 0)
        nr_rbg_config_init(&cg->rbg, bwp->rb_start, bwp->rb_count, cg->rbg_size, nullptr);

    // Beta offsets (not for small data).
    memcpy(cg->beta, bwp->beta, sizeof(cg->beta));
    // Dynamic offsets need exactly four sets. Without them, either ACK index key in the grant
    // object overrides set 0 and the other sets stay as in the BWP.
    if (!sdt) {
        JSONValue *dbo;
        if (json_get_array_opt(o, "dynamic_beta_offsets", &dbo) < 0)
            json_fatal(o);
        if (dbo) {
            json_get_array_len_range_fatal(dbo, 4, 4);
            cg->dynamic_beta_offsets = 1;
            for (int i = 0; i < 4; i++) {
                const JSONValue *e = json_array_get(dbo, i);
                if (json_get_type(e) != JSON_TYPE_OBJECT)
                    json_error_fatal(e, "object expected");
                nr_pusch_parse_beta_offsets(&cg->beta[i], e);
            }
        } else if (json_object_get(o, "beta_offset_ack_index") ||
                   json_object_get(o, "beta_offset_ack_index1")) {
            nr_pusch_parse_beta_offsets(&cg->beta[0], o);
        }
    }

    // Size, MCS, layers, precoder.
    cg->l_crb = (uint16_t)json_get_int_range_fatal(o, "l_crb", 1, bwp->rb_count);
    if (cg->ra_type == 0 && cg->rbg.rbg_size && cg->l_crb % cg->rbg.rbg_size != 0)
        json_error_fatal(key_or(o, "l_crb"),
                         "l_crb (%d) should be a multiple of RBG size (%d) for Ressource "
                         "Allocation Type 0",
                         cg->l_crb, cg->rbg.rbg_size);
    const int fixed_mcs = bwp->fixed_mcs && bwp->n_fixed_slots > 0 ? bwp->fixed_mcs[0] : -1;
    cg->mcs = (uint8_t)json_get_int_range_opt_fatal(o, "mcs", 1, 27, fixed_mcs < 0 ? 4 : fixed_mcs);
    cg->n_layer = 1;
    cg->tpmi = 0;
    if (!sdt) {
        cg->n_layer = (uint8_t)json_get_int_range_opt_fatal(o, "n_layer", 1, bwp->max_rank,
                                                            bwp->n_layer ? bwp->n_layer : 1);
        if (bwp->tx_config == 0 && bwp->cb_srs_ports > 1) {
            int extra = -1;
            const int n = nr_ul_get_tpmi_count(&extra, cg->n_layer, bwp->cb_srs_ports,
                                               bwp->codebook_subset, bwp->full_power_mode);
            // One extra index may lie above the normal TPMI range. With 2 normal values and an
            // extra of 13 the range check admits 0 to 13, and the next test refuses 2 to 12.
            const int max = n - 1 > extra ? n - 1 : extra;
            const int t = json_get_int_range_opt_fatal(o, "tpmi", 0, max, 0);
            if (t >= n && t != extra)
                json_error_fatal(key_or(o, "tpmi"), "invalid tpmi");
            cg->tpmi = (uint8_t)t;
        }
    }
    parse_cg_dmrs(cell, bwp, cg, o);

    // Period.
    cg->period_idx = (uint8_t)json_get_enum_int_fatal(o, "periodicity", nr_cg_periodicities,
                                                      NR_CG_PERIODICITIES);
    cg->period = nr_cg_periodicities[cg->period_idx];
    if (cell->is_tdd && cell->tdd.ul_period > 0 && cg->period % cell->tdd.ul_period != 0)
        json_error_fatal(key_or(o, "periodicity"),
                         "In TDD, Configured Grant period must be a multiple of the TDD period");
    // The period is in slots, so 5 ms is 10 slots at 30 kHz spacing.
    if (sdt && cg->period < (5 << cell->ul_mu))
        json_error_fatal(key_or(o, "periodicity"),
                         "Configured Grant for SDT has a minimum period of 5 milliseconds");
    cg->max_retrans = (uint8_t)json_get_int_range_opt_fatal(o, "max_retrans", 0, 3, 1);
    cg->skip_threshold = (float)json_get_double_opt_fatal(o, "skip_uplink_tx_snr_threshold", -8);
    cg->type2_deact_threshold = 3;
    if (!sdt) {
        cg->config_type = (uint8_t)json_get_enum_fatal(o, "configuration_type", "type1", 0,
                                                       "type2_immediate", 1, "type2_dynamic", 2,
                                                       nullptr);
        cg->type2_deact_threshold =
                json_get_int_range_opt_fatal(o, "type2_deact_no_data_threshold", -1, 30, 3);
    }

    // Region.
    int def_max = (bwp->rb_count - bwp->pucch.n_rb_max) / 4;
    // The default region is a quarter of the RBs outside PUCCH, but no less than one allocation.
    // With 106 RBs, 8 for PUCCH and l_crb 5 it is 24 RBs, which gives 4 positions.
    if (def_max < cg->l_crb)
        def_max = cg->l_crb;
    if (def_max > bwp->rb_count)
        def_max = bwp->rb_count;
    const int l_crb_max = json_get_int_range_opt_fatal(o, "l_crb_max", cg->l_crb, bwp->rb_count, def_max);
    cg->n_pos = (uint8_t)(l_crb_max / cg->l_crb);
    place_region(cell, bwp, cg, o, l_crb_max);

    cg->p0_nominal = cell->pusch.p0_nominal_with_grant;
    if (json_object_get(o, "p0_nominal_without_grant")) {
        int p0;
        if (nr_json_get_p0(o, "p0_nominal_without_grant", 24, &p0) < 0)
            json_fatal(o);
        cg->p0_nominal = (int16_t)p0;
    }

    build_occasion_map(cell, cg);
    const int n20 = 20 << cell->ul_mu;
    // Sized for the shorter of the grant period and 20 ms, in slots.
    cg->slot_scratch =
            static_cast<uint8_t *>(tvk_mallocz((size_t)(cg->period < n20 ? cg->period : n20)));
    if (!cg->slot_scratch)
        cg_oom();
    cg->enabled = 1;
}

// Clears the pointers after the release so that the object can be parsed again; the enabled flag
// is left as it was.
void
nr_cg_free(NrCgConfig *cg)
{
    tvk_free(cg->occ_map);
    tvk_free(cg->slot_scratch);
    cg->occ_map = nullptr;
    cg->slot_scratch = nullptr;
}
