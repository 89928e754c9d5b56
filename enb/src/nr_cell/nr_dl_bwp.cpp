// DL bandwidth parts of an NR cell: their RB ranges and access, the
// non-cell-defining SSBs of BWPs that do not hold the cell SSB, the slice RB
// limits, the cell-level BWP choices, RedCap access and the bit-rate driven
// BWP switching.
#include "common/band.h"
#include "common/json_field.h"
#include "common/proto_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr int16_t inactivity_timers[21] = {2,  3,  4,   5,   6,   8,   10,  20,   30,   40,  50,
                                           60, 80, 100, 200, 300, 500, 750, 1280, 1920, 2560};

int
redcap_max_mhz(const NrCell *cell)
{
    return cell->fr2 ? 100 : 20;
}

// Non-cell-defining SSB of @p bwp from `ssb_nr_arfcn` of @p o.
void
bwp_ncd_ssb(NrCell *cell, NrDlBwp *bwp, const JSONValue *o)
{
    const int def = bwp->access == NR_BWP_ACCESS_REDCAP ? 0 : -1;
    const int arfcn = json_get_int_range_opt_fatal(o, "ssb_nr_arfcn", -1, 3279165, def);
    bwp->ssb_idx = -1;
    if (arfcn < 0)
        return;
    const int64_t s = 15000 << cell->ssb_mu;
    const int64_t w = 180000 << cell->mu;
    const int64_t c = nr_cell_carrier_low(cell);
    const int64_t b = c + (int64_t)bwp->rb_start * w;
    const int64_t h = (int64_t)cell->ssb_width * s * 12 / 2;
    int64_t f;
    if (arfcn == 0) {
        const int64_t r = (((cell->ssb_freq - (b + h)) % s) + s) % s;
        f = b + h + r;
    } else {
        f = nr_arfcn_to_freq(arfcn);
    }
    const int64_t d = f - cell->ssb_freq;
    const int mod = (int)(((d % s) + s) % s);
    if (mod)
        config_error_exit("NCD SSB for DL BWP #%d frequency - center frequency must be a "
                          "multiple of the SSB SCS (current modulo = %d)",
                          bwp->bwp_id, mod);
    if (f - h < b || f + h > b + (int64_t)bwp->rb_count * w) {
        if (arfcn == 0) {
            fprintf(stderr, "warning: DL BWP #%d is too small to contain NCD-SSB\n", bwp->bwp_id);
            return;
        }
        config_error_exit("NCD SSB for BWP #%d is not fully inside BWP", bwp->bwp_id);
    }
    const int nr_arfcn = nr_freq_to_arfcn(f);
    int first, count, k;
    nr_get_ssb_rb_range(f, c, (int)w, (int)s, cell->ssb_width,
                        cell->fr2 ? 15000 << cell->mu : 15000, &first, &count, &k);
    const int last = first + count;
    for (int e = 1; e < cell->ssb_list_count; e++) {
        const NrSsbEntry *x = &cell->ssb_list[e];
        if (x->nr_arfcn == nr_arfcn) {
            bwp->ssb_idx = (int8_t)e;
            return;
        }
        if (x->prb_start + x->prb_count >= first && last >= x->prb_start) {
            if (arfcn == 0)
                config_error_exit("Automatic configuration of NCD-SSB of BWP #%d overlaps another "
                                  "NCD-SSB. Manually set ssb_nr_arfcn.",
                                  bwp->bwp_id);
            config_error_exit("NCD SSB of BWP #%d overlaps another NCD-SSB. Set ssb_nr_arfcn to a "
                              "different value.",
                              bwp->bwp_id);
        }
    }
    NrSsbEntry *e = &cell->ssb_list[cell->ssb_list_count];
    memset(e, 0, sizeof(*e));
    e->nr_arfcn = nr_arfcn;
    e->freq = f;
    e->prb_start = first;
    e->prb_count = count;
    e->k_ssb = k;
    e->k_ssb_max = cell->fr2 ? 15 : 31;
    e->offset = (int32_t)(d / s);
    bwp->ssb_idx = (int8_t)cell->ssb_list_count++;
}

// Slice RB limits of @p bwp (cells with RAN slices).
void
bwp_slices(NrCell *cell, NrDlBwp *bwp, const JSONValue *o)
{
    const int n = cell->ran_slicing.count;
    bwp->n_slices = n;
    if (n == 0)
        return;
    const int stride = 1 + NR_SLICE_SLOT_COPIES;
    bwp->slice_max_l_crb =
            static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t) * (size_t)(n * stride)));
    if (!bwp->slice_max_l_crb)
        config_error_exit("NR cell: out of memory");
    const NrDlBwp *b0 = &cell->dl_bwp[0];
    for (int i = 0; i < n; i++) {
        int lim = bwp->rb_count;
        if (bwp->bwp_id != 0 && b0->slice_max_l_crb[i * stride] < lim)
            lim = b0->slice_max_l_crb[i * stride];
        bwp->slice_max_l_crb[i * stride] = (uint16_t)lim;
    }
    JSONValue *rs;
    if (json_get_array_opt(o, "ran_slicing", &rs) < 0)
        json_fatal(o);
    if (rs) {
        const int len = json_get_array_len_range_fatal(rs, 1, n);
        for (int k = 0; k < len; k++) {
            const JSONValue *el = json_array_get(rs, k);
            LteSnssai s;
            if (json_parse_snssai(&s, el) < 0)
                json_fatal(el);
            const int i = lte_snssai_list_find(&cell->ran_slicing, &s);
            if (i < 0)
                json_error_fatal(el, "S-NSSAI not defined in cell ran_slicing array");
            bwp->slice_max_l_crb[i * stride] = (uint16_t)json_get_int_range_opt_fatal(
                    el, "dl_max_l_crb", 1, bwp->rb_count, bwp->slice_max_l_crb[i * stride]);
        }
    }
    for (int i = 0; i < n; i++)
        for (int k = 1; k < stride; k++)
            bwp->slice_max_l_crb[i * stride + k] = bwp->slice_max_l_crb[i * stride];
}

bool
bwp_exists(const NrCell *cell, int id)
{
    for (int i = 0; i < cell->dl_bwp_count; i++)
        if (cell->dl_bwp[i].bwp_id == id)
            return true;
    return false;
}

const NrDlBwp *
bwp_get(const NrCell *cell, int id)
{
    for (int i = 0; i < cell->dl_bwp_count; i++)
        if (cell->dl_bwp[i].bwp_id == id)
            return &cell->dl_bwp[i];
    return nullptr;
}

const NrUlBwp *
ul_bwp_get(const NrCell *cell, int id)
{
    for (int i = 0; i < cell->ul_bwp_count; i++)
        if (cell->ul_bwp[i].bwp_id == id)
            return &cell->ul_bwp[i];
    return nullptr;
}

} // namespace

void
nr_cell_parse_dl_bwps(NrCell *cell, const JSONValue *obj)
{
    JSONValue *list;
    if (json_get_array_opt(obj, "dl_bwp", &list) < 0)
        json_fatal(obj);
    const int n_ded = list ? json_get_array_len_range_fatal(list, 0, NR_MAX_DL_BWP - 1) : 0;
    cell->dl_bwp_count = 1 + n_ded;
    cell->dl_bwp = static_cast<NrDlBwp *>(tvk_mallocz(sizeof(NrDlBwp) * (size_t)(1 + n_ded)));
    if (!cell->dl_bwp)
        config_error_exit("NR cell: out of memory");
    int n_normal = 0, n_redcap = 0;
    // The RedCap initial DL BWP is known before its CORESETs are read.
    const JSONValue *rc = json_object_get(obj, "redcap_ue");
    if (cell->sa && rc && json_get_type(rc) == JSON_TYPE_OBJECT) {
        cell->redcap.configured = 1;
        cell->redcap.initial_dl_bwp =
                (uint8_t)json_get_int_range_opt_fatal(rc, "initial_dl_bwp_id", 0, 9, 0);
    }
    for (int b = 0; b <= n_ded; b++) {
        NrDlBwp *bwp = &cell->dl_bwp[b];
        const JSONValue *o = b ? json_array_get(list, b - 1) : obj;
        bwp->ssb_idx = -1;
        bwp->common_coreset_idx = -1;
        bwp->dl_ss_id = bwp->ul_ss_id = -1;
        // Id and RB range.
        if (b == 0) {
            bwp->bwp_id = 0;
            if (json_object_get(o, "dl_bwp_rb_start") || json_object_get(o, "dl_bwp_l_crb")) {
                bwp->rb_start = (uint16_t)json_get_int_range_fatal(o, "dl_bwp_rb_start", 0,
                                                                   cell->n_rb_dl - 1);
                bwp->rb_count = (uint16_t)json_get_int_range_fatal(o, "dl_bwp_l_crb", 1,
                                                                   cell->n_rb_dl - bwp->rb_start);
            } else {
                bwp->rb_start = 0;
                bwp->rb_count = cell->n_rb_dl;
            }
        } else {
            const int prev = cell->dl_bwp[b - 1].bwp_id;
            if (prev + 1 > NR_MAX_DL_BWP - 1)
                json_error_fatal(o, "too many DL BWPs");
            bwp->bwp_id = (uint8_t)json_get_int_range_opt_fatal(o, "bwp_id", prev + 1,
                                                                NR_MAX_DL_BWP - 1, prev + 1);
            bwp->rb_start =
                    (uint16_t)json_get_int_range_fatal(o, "dl_bwp_rb_start", 0, cell->n_rb_dl - 1);
            bwp->rb_count = (uint16_t)json_get_int_range_fatal(o, "dl_bwp_l_crb", 1,
                                                               cell->n_rb_dl - bwp->rb_start);
        }
        bwp->bw_mhz = (uint16_t)nr_get_bw_mhz(bwp->rb_count, cell->mu, cell->fr2);
        const bool too_wide = bwp->bw_mhz > redcap_max_mhz(cell) || bwp->bw_mhz == 0;
        bwp->access = (uint8_t)json_get_enum_opt_fatal(
                o, "dl_bwp_access", too_wide ? NR_BWP_ACCESS_NORMAL : NR_BWP_ACCESS_ALL, "all_ue",
                NR_BWP_ACCESS_ALL, "normal_only", NR_BWP_ACCESS_NORMAL, "redcap_only",
                NR_BWP_ACCESS_REDCAP, nullptr);
        const JSONValue *av = json_object_get(o, "dl_bwp_access");
        if (b == 0 && bwp->access == NR_BWP_ACCESS_REDCAP)
            json_error_fatal(av, "BWP #0 cannot be restricted to RedCap UEs only");
        if (bwp->access != NR_BWP_ACCESS_NORMAL && too_wide)
            json_error_fatal(av ? av : o,
                             "BWP #%d of bandwidth %d MHz cannot be used for RedCap UEs",
                             bwp->bwp_id, bwp->bw_mhz);
        n_normal += bwp->access != NR_BWP_ACCESS_REDCAP;
        n_redcap += bwp->access != NR_BWP_ACCESS_NORMAL;
        if (n_normal > 5 || n_redcap > 5)
            json_error_fatal(o, "Too many %s BWPs defined", n_normal > 5 ? "normal" : "RedCap");
        // CORESET#0 inside the BWP.
        const int bs = bwp->rb_start, be = bs + bwp->rb_count;
        if (cell->coreset0_configured &&
            (cell->coreset0_prb_start < bs ||
             cell->coreset0_prb_start + cell->coreset0_prb_count > be)) {
            bwp->coreset0_not_included = 1;
            if (bwp->access != NR_BWP_ACCESS_REDCAP)
                fprintf(stderr, "warning: CoReSet #0 not inside DL BWP #%d\n", bwp->bwp_id);
        }
        // SSB.
        if (cell->ssb_prb_start >= bs && cell->ssb_prb_start + cell->ssb_prb_count <= be)
            bwp->ssb_idx = 0;
        else
            bwp_ncd_ssb(cell, bwp, o);
        // PDCCH (BWP #0: the cell's `pdcch` object).
        nr_bwp_parse_pdcch(cell, bwp, json_get_object_fatal(o, "pdcch"));
        // PDSCH: the cell-wide keys live in BWP #0's object.
        const JSONValue *pdsch = json_get_object_fatal(o, "pdsch");
        if (b == 0)
            nr_cell_parse_pdsch_common(cell, pdsch);
        nr_set_default_pdsch_bwp(cell, bwp, pdsch);
        bwp_slices(cell, bwp, o);
    }
    // Cell-level choices.
    const int first = json_get_int_range_opt_fatal(obj, "first_active_dl_bwp_id", 0, 9, 0);
    if (!bwp_exists(cell, first))
        json_error_fatal(json_object_get(obj, "first_active_dl_bwp_id"),
                         "DL BWP ID does not exist");
    cell->first_active_dl_bwp = (uint8_t)first;
    cell->bwp_inactivity_timer = 255;
    if (json_object_get(obj, "bwp_inactivity_timer"))
        cell->bwp_inactivity_timer = (uint8_t)json_get_enum_int_fatal(obj, "bwp_inactivity_timer",
                                                                      inactivity_timers, 21);
    const int def = json_get_int_range_opt_fatal(obj, "default_dl_bwp_id", 0, 9, 0);
    if (!bwp_exists(cell, def))
        json_error_fatal(json_object_get(obj, "default_dl_bwp_id"), "DL BWP ID does not exist");
    cell->default_dl_bwp = (uint8_t)def;
    cell->initial_dl_bwp_disabled =
            (uint8_t)json_get_bool_opt_fatal(obj, "initial_dl_bwp_disabled", 0);
    if (cell->initial_dl_bwp_disabled && n_ded == 0)
        json_warning(json_object_get(obj, "initial_dl_bwp_disabled"),
                     "at least one dedicated DL BWP must be configured");
}

void
nr_cell_parse_redcap(NrCell *cell, const JSONValue *obj)
{
    JSONValue *rc;
    if (json_get_object_opt(obj, "redcap_ue", nullptr, &rc) < 0)
        json_fatal(obj);
    if (!rc)
        return;
    NrRedcap *r = &cell->redcap;
    r->configured = 1;
    r->allow = (uint8_t)json_get_bool_opt_fatal(rc, "allow", 1);
    r->allow_1rx = (uint8_t)json_get_bool_opt_fatal(rc, "allow_1rx_ue", 1);
    r->allow_2rx = (uint8_t)json_get_bool_opt_fatal(rc, "allow_2rx_ue", 1);
    JSONValue *er;
    if (json_get_object_opt(rc, "eredcap_ue", nullptr, &er) < 0)
        json_fatal(rc);
    if (er) {
        if (cell->fr2 || cell->mu > 1 || cell->ul_mu > 1)
            json_error_fatal(er, "eRedCap only supports FR1 cells with a subcarrier spacing of "
                                 "15kHz or 30kHz");
        r->eredcap = 1;
        r->eredcap_allow_1rx = (uint8_t)json_get_bool_opt_fatal(er, "allow_1rx_ue", 1);
        r->eredcap_allow_2rx = (uint8_t)json_get_bool_opt_fatal(er, "allow_2rx_ue", 1);
    }
    const int dl = json_get_int_range_opt_fatal(rc, "initial_dl_bwp_id", 0, 9, 0);
    const JSONValue *dv = json_object_get(rc, "initial_dl_bwp_id");
    const NrDlBwp *b = bwp_get(cell, dl);
    if (!b)
        json_error_fatal(dv, "DL BWP ID specified by initial_dl_bwp_id does not exist");
    if (b->access == NR_BWP_ACCESS_NORMAL)
        json_error_fatal(dv ? dv : rc,
                         "DL BWP ID specified by initial_dl_bwp_id is not configured with "
                         "RedCap access");
    if (dl != 0 && cell->dl_bwp[0].access != NR_BWP_ACCESS_NORMAL)
        json_error_fatal(dv, "Redcap specific initial_dl_bwp_id is supported only if DL BWP #0 "
                             "does not support RedCap access");
    r->initial_dl_bwp = (uint8_t)dl;
    // RedCap initial UL BWP, among the UL BWPs read before.
    const int u = json_get_int_range_opt_fatal(rc, "initial_ul_bwp_id", 0, 9, 0);
    const JSONValue *uv = json_object_get(rc, "initial_ul_bwp_id");
    const NrUlBwp *ub = ul_bwp_get(cell, u);
    if (!ub)
        json_error_fatal(uv, "UL BWP ID specified by initial_ul_bwp_id does not exist");
    if (ub->access == NR_UL_BWP_ACCESS_NORMAL)
        json_error_fatal(uv ? uv : rc,
                         "UL BWP ID specified by initial_ul_bwp_id is not configured with "
                         "RedCap access");
    if (u != 0 && cell->ul_bwp[0].access != NR_UL_BWP_ACCESS_NORMAL)
        json_error_fatal(uv, "Redcap specific initial_ul_bwp_id is supported only if UL BWP #0 "
                             "does not support RedCap access");
    if (ub->index != cell->prach_ul_bwp && !ub->own_prach)
        json_error_fatal(uv ? uv : rc, "PRACH configuration should be present in initial BWP "
                                       "RedCap");
    r->initial_ul_bwp = (uint8_t)u;
    // A RedCap UE that starts on its own UL BWP may still meet the BWPs
    // open to all UEs: their preambles must offer it a partition.
    if (u != 0 && (r->allow || r->eredcap)) {
        const uint8_t want = r->allow ? (uint8_t)NR_FEATURE_REDCAP
                                      : (uint8_t)(NR_FEATURE_REDCAP | NR_FEATURE_EREDCAP);
        for (int i = 0; i < cell->ul_bwp_count; i++) {
            const NrUlBwp *x = &cell->ul_bwp[i];
            if (x->access != NR_UL_BWP_ACCESS_ALL ||
                (x->index != cell->prach_ul_bwp && !x->own_prach))
                continue;
            bool found = false;
            for (int k = 0; k < x->features.count && !found; k++)
                found = (x->features.part[k].mask & want) != 0;
            if (!found)
                json_error_fatal(uv,
                                 r->allow ? "At least one element of prach_feature_preambles_"
                                            "list should have the redcap feature\nin BWP %d "
                                            "of access type 'all_ue' since there is a redcap "
                                            "specific initial UL BWP\n"
                                          : "At least one element of prach_feature_preambles_"
                                            "list should have the redcap or eredcap feature\n"
                                            "in BWP %d of access type 'all_ue' since there is "
                                            "a redcap specific initial UL BWP\n",
                                 x->bwp_id);
        }
    }

    JSONValue *hd;
    if (json_get_object_opt(rc, "half_duplex", nullptr, &hd) < 0)
        json_fatal(rc);
    if (!hd)
        return;
    if (cell->is_tdd)
        json_error_fatal(hd, "Half Duplex configuration is not compatible with TDD cell");
    // k_min is the smallest PDSCH-to-HARQ delay the cell allows; the DL
    // maximum is bounded by the cell's DL HARQ process count.
    static const int harq_counts[8] = {2, 4, 6, 8, 10, 12, 16, 32};
    const int k_min = cell->harq.k_min, harq = harq_counts[cell->pdsch.n_harq_idx & 7];
    const int k1_hi = harq < k_min + 7 ? harq : k_min + 7;
    r->dl_k1_max = json_get_int_range_opt_fatal(hd, "dl_k1_max", k_min, k1_hi, k1_hi);
    const int k2_def = k_min + 6 < r->dl_k1_max ? k_min + 6 : r->dl_k1_max;
    r->ul_k2_max = json_get_int_range_opt_fatal(hd, "ul_k2_max", k_min, k_min + 6, k2_def);
    r->dl_k1_half = r->dl_k1_max / 2.0f;
    r->ul_k2_half = r->ul_k2_max / 2.0f;
    r->dl_ul_guard_symb = (uint8_t)json_get_int_range_opt_fatal(hd, "dl_ul_guard_symb", 1, 6, 1);
    r->ul_dl_guard_symb = (uint8_t)json_get_int_range_opt_fatal(hd, "ul_dl_guard_symb", 0, 6, 1);
    JSONValue *dlist;
    if (json_get_array_opt(hd, "dl_bwp_list", &dlist) < 0)
        json_fatal(hd);
    if (dlist) {
        for (int i = 0; i < json_array_length(dlist); i++) {
            const int id = json_get_array_int_range_fatal(dlist, i, 0, 9);
            NrDlBwp *x = const_cast<NrDlBwp *>(bwp_get(cell, id));
            if (!x)
                json_error_fatal(json_array_get(dlist, i), "DL BWP ID %d does not exist", id);
            x->half_duplex_allowed = 1;
        }
    } else {
        for (int i = 0; i < cell->dl_bwp_count; i++)
            cell->dl_bwp[i].half_duplex_allowed = 1;
    }
    JSONValue *ulist;
    if (json_get_array_opt(hd, "ul_bwp_list", &ulist) < 0)
        json_fatal(hd);
    if (ulist) {
        for (int i = 0; i < json_array_length(ulist); i++) {
            const int id = json_get_array_int_range_fatal(ulist, i, 0, 9);
            NrUlBwp *x = const_cast<NrUlBwp *>(ul_bwp_get(cell, id));
            if (!x)
                json_error_fatal(json_array_get(ulist, i), "UL BWP ID %d does not exist", id);
            x->half_duplex_allowed = 1;
        }
    } else {
        for (int i = 0; i < cell->ul_bwp_count; i++)
            cell->ul_bwp[i].half_duplex_allowed = 1;
    }
    r->half_duplex = 1;
}

void
nr_cell_parse_bwp_switch(NrCell *cell, const JSONValue *v)
{
    if (!v || json_get_type(v) == JSON_TYPE_NULL)
        return;
    if (json_get_type(v) != JSON_TYPE_OBJECT)
        json_error_fatal(v, "expecting an object");
    NrBwpSwitch *s = &cell->bwp_switch;
    // Bit rates whose bytes per millisecond fit the 32-bit thresholds.
    const double max_rate = 8000.0 * INT32_MAX;
    const double dl_high = json_get_double_range_fatal(v, "dl_high_rate_threshold", 0, max_rate);
    const double dl_low =
            json_get_double_range_opt_fatal(v, "dl_low_rate_threshold", 0, max_rate, dl_high / 2);
    const double ul_high =
            json_get_double_range_opt_fatal(v, "ul_high_rate_threshold", 0, max_rate, dl_high);
    const double ul_low =
            json_get_double_range_opt_fatal(v, "ul_low_rate_threshold", 0, max_rate, ul_high / 2);
    s->dl_high = (int32_t)lround(dl_high / 8000);
    s->dl_low = (int32_t)lround(dl_low / 8000);
    s->ul_high = (int32_t)lround(ul_high / 8000);
    s->ul_low = (int32_t)lround(ul_low / 8000);
    const int hi = json_get_int_range_fatal(v, "bwp_id_high", 0, 9);
    if (!bwp_exists(cell, hi))
        json_error_fatal(json_object_get(v, "bwp_id_high"), "unknown BWP ID");
    const int lo = json_get_int_range_fatal(v, "bwp_id_low", 0, 9);
    if (!bwp_exists(cell, lo))
        json_error_fatal(json_object_get(v, "bwp_id_low"), "unknown BWP ID");
    if (hi == lo)
        json_error_fatal(json_object_get(v, "bwp_id_low"), "low and high BWP must be different");
    s->bwp_high = (uint8_t)hi;
    s->bwp_low = (uint8_t)lo;
    s->probe_interval = json_get_int_range_opt_fatal(v, "probe_interval", 5, 1000, 50);
    s->probe_counter_threshold =
            json_get_int_range_opt_fatal(v, "probe_counter_threshold", 1, 1000, 3);
    s->rrc_based = (uint8_t)json_get_bool_opt_fatal(v, "rrc_based_bwp_switch", 0);
    if (s->rrc_based && !cell->allow_rrc_bwp_switch)
        json_error_fatal(json_object_get(v, "rrc_based_bwp_switch"),
                         "RRC based BWP switch is not allowed at cell level");
    s->enabled = 1;
}

void
nr_cell_dl_bwp_free(NrCell *cell)
{
    for (int i = 0; i < cell->dl_bwp_count; i++)
        tvk_free(cell->dl_bwp[i].slice_max_l_crb);
    tvk_free(cell->dl_bwp);
    cell->dl_bwp = nullptr;
    cell->dl_bwp_count = 0;
    tvk_free(cell->coresets);
    cell->coresets = nullptr;
    cell->coreset_count = 0;
}
