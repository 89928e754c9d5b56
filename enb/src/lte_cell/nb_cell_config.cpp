// NB-IoT carrier descriptors: standalone carriers on their own EARFCN, and
// in-band and guard-band carriers placed on the grid of an LTE cell.
#include "lte_cell/enb_config_priv.h"

#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/sib_update.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Nearest integer of num / den (den > 0), halves rounded upward.
int64_t
div_round(int64_t num, int64_t den)
{
    const int64_t n = 2 * num + den, d = 2 * den;
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

int64_t
base_freq(const LteCellConfig *base, int ul)
{
    return ul ? base->h.ul_freq : base->h.dl_freq;
}

int
base_earfcn(const LteCellConfig *base, int ul)
{
    return ul ? base->h.ul_earfcn : base->h.dl_earfcn;
}

const char *
dir_name(int ul)
{
    return ul ? "UL" : "DL";
}

// PRB @p prb of an N-RB cell lies a non-zero multiple of 5 PRBs from the
// centre (counted from the PRB just below the centre when N is even).
int
nb_anchor_prb_distance_ok(int prb, int n_rb)
{
    int d = prb - n_rb / 2;
    if (d < 0 && n_rb % 2 == 0)
        d++;
    return d != 0 && d % 5 == 0;
}

int
is_anchor_offset(int64_t off)
{
    return off == -7500 || off == -2500 || off == 2500 || off == 7500;
}

// The default UL EARFCN of a carrier whose DL EARFCN is @p dl.
int
nb_default_ul_earfcn(const NbCellConfig *d, int dl)
{
    if (d->non_anchor)
        return d->anchor_ul_earfcn + (dl - d->anchor_dl_earfcn);
    return lte_earfcn_dl_to_ul(dl, 0);
}

int64_t
earfcn_freq(const JSONValue *v, int earfcn, int ul)
{
    const int64_t f = lte_earfcn_to_freq(nullptr, earfcn);
    if (f == 0)
        json_error_fatal(v, "invalid %s earfcn", dir_name(ul));
    return f;
}

} // namespace

int
nb_parse_bit_pattern(uint8_t *out, const char *text, int n)
{
    const size_t len = strlen(text);
    if (len == 0)
        return -1;
    for (size_t i = 0; i < len; i++)
        if (text[i] != '0' && text[i] != '1')
            return -1;
    for (int i = 0; i < n; i++)
        out[i] = (uint8_t)(text[(size_t)i % len] - '0');
    return n;
}

void
nb_check_earfcn_offset(const LteCellConfig *base, int mode, int non_anchor,
                       const JSONValue *earfcn_v, const JSONValue *offset_v, int earfcn,
                       int offset_m, int ul, int64_t *freq, int *m)
{
    const int guard = mode == LTE_NB_OP_MODE_GUARDBAND;
    const int64_t f = earfcn_freq(earfcn_v, earfcn, ul);
    const int64_t F = base_freq(base, ul);
    const int N = base->n_rb_dl;
    const int64_t S = guard ? 15000 : 180000;

    int64_t ref = 0;
    if (!ul)
        ref = f > F ? 7500 : -7500;
    if (!guard && N % 2 == 0)
        ref += 90000;
    const int64_t r = div_round(f - ref - F, S);
    int64_t g = F + r * S;
    if (!ul)
        g += r > 0 ? 7500 : -7500;
    if (guard) {
        if (llabs(r) < 6 * N + 6)
            json_error_fatal(
                    earfcn_v,
                    "NB EARFCN %u is inside base LTE cell spectrum (subcarrier %d for BW %d "
                    "sc) : not suitable for guardband operation",
                    (unsigned)earfcn, (int)r, 12 * N);
    } else {
        if (N % 2 == 0)
            g += 90000;
        if (llabs(r) > N / 2)
            json_error_fatal(
                    earfcn_v,
                    "NB EARFCN %u is outside base LTE cell spectrum (PRB %d for BW %d RB) : "
                    "not suitable for inband operation",
                    (unsigned)earfcn, (int)r, N);
    }
    int64_t offset = g - f;
    const char *grid = guard ? "subcarrier" : "PRB";
    if (offset_v) {
        const int64_t w = 5000 * (int64_t)offset_m + (ul ? 0 : 2500);
        const int64_t rem = (f + w - g) % S;
        if (rem != 0) {
            const int expected = (int)(ul ? offset / 5000 : div_round(offset - 2500, 5000));
            json_error_fatal(offset_v,
                             "carrier_freq_offset %d on NB-EARFCN %u not aligned on %s of base LTE "
                             "cell (EARFCN %u) for inband/guardband operation\nExpected "
                             "carrier_freq_offset = %d%s)",
                             offset_m, (unsigned)earfcn, grid, (unsigned)base_earfcn(base, ul),
                             expected, guard ? " mod 3" : "");
        }
        offset = w;
    }
    if (offset < -50000 || offset > 45000)
        json_error_fatal(
                earfcn_v,
                "NB-EARFCN %u or offset is not suitable : offset %d Hz is outside the 50 kHz "
                "range around a %s of the base LTE cell (EARFCN %u)",
                (unsigned)earfcn, (int)offset, grid, (unsigned)base_earfcn(base, ul));
    if (!ul && !non_anchor && !is_anchor_offset(offset))
        json_error_fatal(earfcn_v,
                         "NB-EARFCN %u or offset not suitable for anchor carrier :offset %d Hz is "
                         "outside the 7.5 kHz range around a %s of the base LTE cell (EARFCN %u)",
                         (unsigned)earfcn, (int)offset, grid, (unsigned)base_earfcn(base, ul));
    *freq = f + offset;
    *m = (int)(ul ? offset / 5000 : (offset - 2500) / 5000);
}

int
nb_prb_carrier(const LteCellConfig *base, int non_anchor, int prb, int ul, int64_t *freq,
               int *earfcn, int *m)
{
    const int N = ul ? base->n_rb_ul : base->n_rb_dl;
    const int64_t F = base_freq(base, ul);
    const int i = prb - N / 2;
    int64_t h = F + (int64_t)i * 180000;
    if (!ul)
        h += i >= 1 ? 7500 : -7500;
    if (N % 2 == 0)
        h += 90000;
    const int64_t step = div_round(h - F, 100000);
    const int64_t l = h - F - 100000 * step;
    if (ul) {
        *earfcn = base->h.ul_earfcn + (int)step;
        *m = (int)(l / 5000);
        *freq = h;
        return 0;
    }
    // An anchor also keeps clear of the six central PRBs (PSS, SSS, PBCH):
    // the anchor PRBs sit a non-zero multiple of 5 PRBs from the centre.
    if (i != 0 && (non_anchor || (is_anchor_offset(l) && nb_anchor_prb_distance_ok(prb, N)))) {
        *earfcn = base->h.dl_earfcn + (int)step;
        *m = (int)((l - 2500) / 5000);
        *freq = h;
        return 0;
    }
    return -1;
}

void
nb_prb_to_earfcn(const LteCellConfig *base, int mode, int non_anchor, const JSONValue *prb_v,
                 int prb, int ul, int64_t *freq, int *earfcn, int *m)
{
    const int N = ul ? base->n_rb_ul : base->n_rb_dl;
    if (mode == LTE_NB_OP_MODE_GUARDBAND) {
        if (prb >= 0 && prb <= N - 1)
            json_error_fatal(
                    prb_v,
                    "PRB %d is inside base LTE cell spectrum (BW %d RB) : not suitable for "
                    "guardband operation",
                    prb, N);
    } else if (prb < 0 || prb > N - 1) {
        json_error_fatal(prb_v,
                         "PRB %d is outside base LTE cell spectrum (BW %d RB): not suitable for "
                         "inband operation",
                         prb, N);
    }
    if (nb_prb_carrier(base, non_anchor, prb, ul, freq, earfcn, m) == 0)
        return;
    json_error_print(prb_v, "DL PRB number %d does not give a valid DL EARFCN", prb);
    fprintf(stderr, "The available DL PRB numbers for anchor carriers are:");
    for (int j = -6; j <= N + 5; j++)
        if (nb_anchor_prb_distance_ok(j, N))
            fprintf(stderr, " %d", j);
    fprintf(stderr, "\n");
    exit(1);
}

void
nb_check_guardband_centre(const LteCellConfig *base, const JSONValue *obj, int64_t freq, int ul)
{
    if (json_get_bool_opt_fatal(obj, "ignore_guardband_check", 0))
        return;
    static const int rbs[6] = {6, 15, 25, 50, 75, 100};
    static const float mhz[6] = {1.4f, 3.0f, 5.0f, 10.0f, 15.0f, 20.0f};
    int64_t bw = 0;
    for (int i = 0; i < 6; i++)
        if (rbs[i] >= base->n_rb_dl) {
            bw = (int64_t)ceil((double)mhz[i] * 1e6);
            break;
        }
    const int64_t F = base_freq(base, ul);
    if (llabs(freq - F) > bw / 2)
        json_error_fatal(obj,
                         "%s NB center frequency %.1f kHz too far from LTE base cell center at "
                         "frequency %.1f kHz and of bandwidth %d kHz for guardband operation",
                         dir_name(ul), (double)freq / 1e3, (double)F / 1e3, (int)(bw / 1000));
}

void
lte_nbcell_parse_json(NbCellConfig *d, const EnbConfig *cfg, const JSONValue *obj)
{
    CellConfigHead *h = &d->h;
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        json_error_fatal(obj, "expecting an object");
    const int anchor_mode = d->operation_mode;
    h->obj = const_cast<JSONValue *>(obj);
    h->cell_id =
            (uint16_t)json_get_int_range_fatal(obj, "cell_id", 0, enb_max_cell_id(cfg->enb_type));
    json_set_error_context(obj, "NB Cell #%d", h->cell_id);

    if (!d->non_anchor) {
        cell_parse_band_params(h, obj);
        h->n_antenna_ul = json_get_int_range_fatal(obj, "n_antenna_ul", 1, 16);
        if (parse_plmn_list(obj, &h->plmn_list, &h->plmn_count) < 0)
            json_fatal(obj);
        if (!h->plmn_list)
            json_error_fatal(obj, "missing plmn_list");
        int n_plmn;
        if (enb_parse_plmn_info_list(obj, "plmn_list_5gc", PLMN_INFO_MODE_NBIOT, &h->plmn_5gc,
                                     &h->plmn_5gc_count, &n_plmn, nullptr) < 0)
            json_fatal(obj);
    }

    // The wake-up signal (`wus_config`, NB-IoT form).
    if (parse_wus_config(obj, &h->wus, 0) < 0)
        json_fatal(obj);

    d->operation_mode = json_get_enum_fatal(
            obj, "operation_mode", "same_pci", LTE_NB_OP_MODE_SAME_PCI, "diff_pci",
            LTE_NB_OP_MODE_DIFF_PCI, "guardband", LTE_NB_OP_MODE_GUARDBAND, "standalone",
            LTE_NB_OP_MODE_STANDALONE, (const char *)NULL);
    int m;
    if (d->operation_mode != LTE_NB_OP_MODE_STANDALONE) {
        if (d->non_anchor) {
            if (anchor_mode == LTE_NB_OP_MODE_STANDALONE)
                config_error_exit(
                        "Non anchor carrier (cell 0x%x) is inband/guardband but anchor is "
                        "standalone",
                        h->cell_id);
        } else {
            JSONValue *idv = json_get_field_fatal(obj, "base_cell_id");
            d->base_cell_id = (uint16_t)json_get_int_range_fatal(obj, "base_cell_id", 0, 1023);
            d->base_cell = nullptr;
            for (int i = 0; i < cfg->cell_count; i++)
                if (cfg->cells[i].h.cell_id == d->base_cell_id)
                    d->base_cell = &cfg->cells[i];
            if (!d->base_cell)
                json_error_fatal(idv, "base cell ID not found");
        }
        const LteCellConfig *base = d->base_cell;
        const int n_rb = base->n_rb_dl;

        JSONValue *prb_v = json_object_get(obj, "dl_prb");
        if (prb_v) {
            const int prb = json_get_int_range_fatal(obj, "dl_prb", -6, n_rb + 5);
            nb_prb_to_earfcn(base, d->operation_mode, d->non_anchor, prb_v, prb, 0, &h->dl_freq,
                             &h->dl_earfcn, &m);
        } else {
            JSONValue *ev = json_get_field_fatal(obj, "dl_earfcn");
            h->dl_earfcn = json_get_int_range_fatal(obj, "dl_earfcn", 0, 262143);
            JSONValue *ov = json_object_get(obj, "dl_carrier_freq_offset");
            const int off =
                    ov ? json_get_int_range_fatal(obj, "dl_carrier_freq_offset", -10, 9) : 0;
            nb_check_earfcn_offset(base, d->operation_mode, d->non_anchor, ev, ov, h->dl_earfcn,
                                   off, 0, &h->dl_freq, &m);
        }
        d->dl_carrier_offset = (int8_t)m;

        prb_v = json_object_get(obj, "ul_prb");
        if (prb_v) {
            const int prb = json_get_int_range_fatal(obj, "ul_prb", -6, n_rb + 5);
            nb_prb_to_earfcn(base, d->operation_mode, d->non_anchor, prb_v, prb, 1, &h->ul_freq,
                             &h->ul_earfcn, &m);
        } else {
            h->ul_earfcn = json_get_int_range_opt_fatal(obj, "ul_earfcn", INT32_MIN, 262143,
                                                        nb_default_ul_earfcn(d, h->dl_earfcn));
            JSONValue *ev = json_object_get(obj, "ul_earfcn");
            if (h->ul_earfcn < 0)
                json_error_fatal(ev ? ev : obj, "invalid UL earfcn");
            JSONValue *ov = json_object_get(obj, "ul_carrier_freq_offset");
            const int off =
                    ov ? json_get_int_range_fatal(obj, "ul_carrier_freq_offset", -10, 9) : 0;
            nb_check_earfcn_offset(base, d->operation_mode, d->non_anchor, ev ? ev : obj, ov,
                                   h->ul_earfcn, off, 1, &h->ul_freq, &m);
        }
        d->ul_carrier_offset = (int8_t)m;

        if (d->operation_mode == LTE_NB_OP_MODE_GUARDBAND) {
            nb_check_guardband_centre(base, obj, h->dl_freq, 0);
            nb_check_guardband_centre(base, obj, h->ul_freq, 1);
        }
    } else {
        d->base_cell = nullptr;
        JSONValue *ev = json_get_field_fatal(obj, "dl_earfcn");
        h->dl_earfcn = json_get_int_range_fatal(obj, "dl_earfcn", 0, 262143);
        h->dl_freq = earfcn_freq(ev, h->dl_earfcn, 0);
        JSONValue *ov = json_object_get(obj, "dl_carrier_freq_offset");
        if (ov)
            json_error_fatal(ov,
                             "dl_carrier_freq_offset not applicable for NB-IoT standalone cells "
                             "(always default to 0.5)");
        h->ul_earfcn = json_get_int_range_opt_fatal(obj, "ul_earfcn", INT32_MIN, 262143,
                                                    nb_default_ul_earfcn(d, h->dl_earfcn));
        JSONValue *uv = json_object_get(obj, "ul_earfcn");
        if (h->ul_earfcn < 0)
            json_error_fatal(uv ? uv : obj, "invalid UL earfcn");
        h->ul_freq = earfcn_freq(uv ? uv : obj, h->ul_earfcn, 1);
        ov = json_object_get(obj, "ul_carrier_freq_offset");
        if (ov)
            json_error_fatal(ov,
                             "ul_carrier_freq_offset not applicable for NB-IoT standalone cells "
                             "(always default to 0)");
        d->dl_carrier_offset = 0;
        d->ul_carrier_offset = 0;
    }

    lte_earfcn_to_freq(&h->band, h->dl_earfcn);
    h->ntn_band = (uint8_t)lte_band_is_ntn(h->band);
    h->label = json_get_string_opt_fatal(obj, "label", nullptr);
    h->cell_gain = json_get_double_range_opt_fatal(obj, "cell_gain", -200, 0, 0);
    json_clear_error_context(obj);
}
