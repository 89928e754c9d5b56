// Radio parameters of the RF ports, in the order the driver start-up needs
// them: placement of the cells, the parameter block and gains, then (with the
// radio driver loaded) converters, sample rates, sub-bands and offsets.
#include "enb/engine/rf_port_params.h"

#include "common/band.h"
#include "enb/nr_cell/nr_cell.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "radio/lte_output.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

[[noreturn]] void rf_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
rf_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// An optional number member in MHz, as Hz. @return 1 when present.
int
opt_mhz(const JSONValue *obj, const char *name, int64_t *hz)
{
    if (!json_object_get(obj, name))
        return 0;
    *hz = rf_mhz_to_hz(json_get_double_fatal(obj, name));
    return 1;
}

void
add_cell(RfPortWork *w, int kind, int index, int64_t dl, int64_t ul)
{
    RfPortCell *c = &w->cells[w->cell_count++];
    c->kind = kind;
    c->index = index;
    c->dl_freq = dl;
    c->ul_freq = ul;
}

// Span of one carrier of half-width @p h at @p f around centre @p c.
void
widen(int64_t *span, int64_t f, int64_t h, int64_t c)
{
    const int64_t a = llabs(f + h - c), b = llabs(f - h - c);
    if (a > *span)
        *span = a;
    if (b > *span)
        *span = b;
}

} // namespace

int64_t
rf_mhz_to_hz(double mhz)
{
    return (int64_t)llround(mhz * 1e6);
}

int
rf_align_rate_mult(int mult, int align_exp)
{
    const int step = 1 << align_exp;
    int m = (mult + step - 1) / step * step;
    while (!lte_is_235_smooth((uint64_t)m))
        m += step;
    return m;
}

int
rf_default_rate_mult(int sample_rate)
{
    int m = (int)lround((double)sample_rate / 1920000.0);
    while (m > 1 && !lte_is_235_smooth((uint64_t)m))
        m--;
    return m;
}

void
enb_rf_ports_place(EnbRfSetup *s, EnbConfig *cfg)
{
    const int n = cfg->rf_port_count;
    s->port_count = n;
    s->ports = static_cast<RfPortWork *>(tvk_mallocz(sizeof(RfPortWork) * (size_t)n));

    // 1. Cells per port.
    for (int i = 0; i < cfg->cell_count; i++)
        s->ports[cfg->cells[i].h.common.rf_port].cell_count++;
    for (int i = 0; i < cfg->nb_cell_count; i++)
        s->ports[cfg->nb_cells[i].h.common.rf_port].cell_count++;
    for (int i = 0; i < cfg->nr_cell_count; i++)
        s->ports[cfg->nr_cells[i].common.rf_port].cell_count++;
    for (int p = 0; p < n; p++) {
        if (s->ports[p].cell_count == 0)
            rf_fail("RF port %d has no cell defined\n", p);
        s->ports[p].cells = static_cast<RfPortCell *>(
                tvk_mallocz(sizeof(RfPortCell) * (size_t)s->ports[p].cell_count));
        s->ports[p].cell_count = 0;
    }
    auto note = [&](int kind, int index, const CellConfigHead *h) {
        RfPortWork *w = &s->ports[h->common.rf_port];
        add_cell(w, kind, index, h->dl_freq, h->ul_freq);
        int band = 0;
        if (lte_earfcn_to_freq(&band, h->dl_earfcn) > 0)
            w->band = band;
    };
    for (int i = 0; i < cfg->cell_count; i++)
        note(RF_CELL_LTE, i, &cfg->cells[i].h);
    for (int i = 0; i < cfg->nb_cell_count; i++)
        note(RF_CELL_NBIOT, i, &cfg->nb_cells[i].h);
    for (int i = 0; i < cfg->nr_cell_count; i++) {
        const NrCellParams *c = &cfg->nr_cells[i];
        RfPortWork *w = &s->ports[c->common.rf_port];
        add_cell(w, RF_CELL_NR, i, c->dl_freq, c->ul_freq);
        if (w->band == 0) {
            w->band_is_nr = 1;
            w->band = c->bands[0];
        }
    }

    for (int p = 0; p < n; p++) {
        RfPortWork *w = &s->ports[p];
        RfPortConfig *pc = &cfg->rf_ports[p];
        // 2. Centre frequencies: configured, else the mean of the cells.
        for (int ul = 0; ul < 2; ul++) {
            int64_t c;
            if (!opt_mhz(pc->obj, ul ? "ul_freq" : "dl_freq", &c)) {
                int64_t sum = 0;
                int count = 0;
                for (int k = 0; k < w->cell_count; k++) {
                    const RfPortCell *rc = &w->cells[k];
                    if (rc->kind == RF_CELL_NBIOT) {
                        const NbCellConfig *nb = &cfg->nb_cells[rc->index];
                        if (nb->operation_mode != LTE_NB_OP_MODE_STANDALONE)
                            continue;
                        for (int a = 0; a < nb->non_anchor_count; a++) {
                            sum += ul ? nb->non_anchors[a].h.ul_freq : nb->non_anchors[a].h.dl_freq;
                            count++;
                        }
                    }
                    sum += ul ? rc->ul_freq : rc->dl_freq;
                    count++;
                }
                if (count == 0)
                    rf_fail("No cell found for RF port %d\n", p);
                c = sum / count;
            }
            (ul ? w->ul_freq : w->dl_freq) = c;
            (ul ? pc->ul_freq : pc->dl_freq) = c;
        }
        // 3. Bandwidths: twice the widest excursion of a carrier edge.
        int64_t span = 0;
        for (int k = 0; k < w->cell_count; k++) {
            const RfPortCell *rc = &w->cells[k];
            int64_t h = 90000;
            int64_t h_ul = 0;
            if (rc->kind == RF_CELL_LTE)
                h = (int64_t)cfg->cells[rc->index].n_rb_dl * 180000 / 2;
            if (rc->kind == RF_CELL_NR) {
                const NrCellParams *c = &cfg->nr_cells[rc->index];
                h = ((int64_t)c->n_rb_dl * 180000 << c->mu) / 2;
                h_ul = ((int64_t)c->n_rb_ul * 180000 << c->mu) / 2;
            }
            widen(&span, rc->dl_freq, h, w->dl_freq);
            widen(&span, rc->ul_freq, rc->kind == RF_CELL_NR ? h_ul : h, w->ul_freq);
            if (rc->kind == RF_CELL_NBIOT) {
                const NbCellConfig *nb = &cfg->nb_cells[rc->index];
                if (nb->operation_mode == LTE_NB_OP_MODE_STANDALONE)
                    for (int a = 0; a < nb->non_anchor_count; a++) {
                        widen(&span, nb->non_anchors[a].h.dl_freq, 90000, w->dl_freq);
                        widen(&span, nb->non_anchors[a].h.ul_freq, 90000, w->ul_freq);
                    }
            }
        }
        int64_t bw = 2 * span;
        w->dl_bw = w->ul_bw = (int32_t)bw;
        if (opt_mhz(pc->obj, "dl_bandwidth", &bw))
            w->dl_bw = (int32_t)bw;
        if (opt_mhz(pc->obj, "ul_bandwidth", &bw))
            w->ul_bw = (int32_t)bw;
        w->max_bw = w->dl_bw > w->ul_bw ? w->dl_bw : w->ul_bw;
    }
    enb_config_compute_freq_offsets(cfg);
}

void
enb_rf_ports_params_init(EnbRfSetup *s, EnbConfig *cfg)
{
    int tx = 0, rx = 0, s72 = 0;
    for (int p = 0; p < cfg->rf_port_count; p++) {
        tx += cfg->rf_ports[p].n_antenna_dl;
        rx += cfg->rf_ports[p].n_antenna_ul;
        s72 += cfg->rf_ports[p].s72;
    }
    if (s72 != 0 && s72 != cfg->rf_port_count)
        rf_fail("All ports must use the same s72 mode\n");
    if (trx_params_init(&s->params, rx, tx, cfg->rf_port_count) < 0)
        rf_fail("Can't allocate the RF parameters\n");
    s->params.split72 = s72 ? 1 : 0;
}

void
enb_rf_ports_read_gains(EnbRfSetup *s, EnbConfig *cfg)
{
    if (s->params.split72)
        return;
    const int tx = s->params.tx_channel_count, rx = s->params.rx_channel_count;
    JSONValue *root = cfg->root;
    if (json_object_get(root, "tx_power")) {
        json_get_double_array_fatal(root, "tx_power", s->params.tx_gain, tx);
        s->params.options |= 1;
    } else {
        json_get_double_array_fatal(root, "tx_gain", s->params.tx_gain, tx);
    }
    json_get_double_array_fatal(root, "rx_gain", s->params.rx_gain, rx);
}

// 6 and 7: converters, and the RF frequencies that fix their LO.
static void
rf_ports_udc(EnbRfSetup *s, EnbConfig *cfg, TrxDriverState *trx, int dry_run)
{
    JSONValue *arr;
    if (json_get_array_opt(cfg->root, "udc_ports", &arr) < 0)
        json_fatal(cfg->root);
    s->udc_count = arr ? json_array_length(arr) : 0;
    if (s->udc_count > 0)
        s->udcs = static_cast<UdcConverter *>(
                tvk_mallocz(sizeof(UdcConverter) * (size_t)s->udc_count));
    for (int i = 0; i < s->udc_count; i++)
        udc_parse(&s->udcs[i], json_array_get(arr, i), i);
    for (int p = 0; p < s->port_count; p++) {
        RfPortWork *w = &s->ports[p];
        const int u = json_get_int_range_opt_fatal(cfg->rf_ports[p].obj, "udc_port", 0,
                                                   s->udc_count - 1, -1);
        if (u < 0)
            continue;
        w->udc = &s->udcs[u];
        w->udc_port = udc_add_port(w->udc, w->dl_freq, w->dl_bw);
        if (!w->udc_port)
            rf_fail("Can't configure UDC port %d\n", u);
    }
    for (int p = 0; p < s->port_count; p++) {
        RfPortWork *w = &s->ports[p];
        for (int ul = 1; ul >= 0; ul--) {
            int64_t f;
            if (!opt_mhz(cfg->rf_ports[p].obj, ul ? "rf_ul_freq" : "rf_dl_freq", &f))
                continue;
            int64_t *centre = ul ? &w->ul_freq : &w->dl_freq;
            if (!w->udc) {
                *centre = f;
                (ul ? cfg->rf_ports[p].ul_freq : cfg->rf_ports[p].dl_freq) = f;
                continue;
            }
            const int64_t lo = *centre - f;
            if (w->udc->lo_freq == 0)
                w->udc->lo_freq = lo;
            else if (w->udc->lo_freq != lo)
                json_error_fatal(w->udc->config, "UDC port LO frequency mismatch: %ld/%ld",
                                 (long)w->udc->lo_freq, (long)lo);
        }
    }
    if (dry_run)
        return;
    for (int i = 0; i < s->udc_count; i++)
        if (udc_configure(trx, &s->udcs[i]) < 0)
            rf_fail("Can't configure UDC port %d\n", i);
}

// 8: sample rate, multiple, sub-band guard and block size of one port.
static void
rf_port_sample_rate(RfPortWork *w, RfPortConfig *pc, TrxDriverState *trx)
{
    int64_t hz;
    if (opt_mhz(pc->obj, "sample_rate", &hz)) {
        w->sample_rate = w->rf_sample_rate = (int32_t)hz;
    } else {
        TrxRate rate = {0, 1};
        int32_t mult = 0;
        if (trx_get_sample_rate(trx, &rate, &mult, w->max_bw) < 0 || rate.den <= 0)
            rf_fail("Unsupported bandwidth: %d. Try to use manual sample rate configuration.\n",
                    w->max_bw);
        w->sample_rate = rate.num / rate.den;
        w->rate_mult = mult;
        if (pc->rate_align_exp > 0 && (int64_t)w->sample_rate == (int64_t)mult * 1920000) {
            w->rate_mult = rf_align_rate_mult(mult, pc->rate_align_exp);
            w->sample_rate = w->rate_mult * 1920000;
        }
        w->rf_sample_rate = w->sample_rate;
    }
    if (opt_mhz(pc->obj, "rf_sample_rate", &hz)) {
        w->rf_sample_rate = (int32_t)hz;
        const double r = (double)w->rf_sample_rate / w->sample_rate;
        w->dl_bw = (int32_t)lround(w->dl_bw * r);
        w->ul_bw = (int32_t)lround(w->ul_bw * r);
    }
    if (json_object_get(pc->obj, "sample_rate_num"))
        w->rate_mult = json_get_int_range_fatal(pc->obj, "sample_rate_num", 1, 32);
    else if (w->rate_mult == 0)
        w->rate_mult = rf_default_rate_mult(w->sample_rate);
    pc->guard_band = 0;
    if (pc->n_subband > 1) {
        const double ratio = json_get_double_opt_fatal(pc->obj, "guard_band_ratio", 0.1);
        const int64_t k = (int64_t)15000 << pc->nr_max_mu;
        int g = (int)((double)w->sample_rate * ratio / (double)k);
        g = (g + 4) & ~7;
        pc->guard_band = g;
        w->dl_bw = w->ul_bw = (int32_t)(w->sample_rate - 2 * (int64_t)g * k);
    }
    int spb = (int)((int64_t)w->rf_sample_rate * 150 / 1000000) & ~0xff;
    pc->samples_per_block = spb < 256 ? 256 : spb;
    pc->sample_rate = w->sample_rate;
    pc->rate_mult = w->rate_mult;
    w->n_dl_ant = pc->n_antenna_dl;
    w->n_ul_ant = pc->n_antenna_ul;
}

void
enb_rf_ports_radio_setup(EnbRfSetup *s, EnbConfig *cfg, TrxDriverState *trx, int dry_run)
{
    rf_ports_udc(s, cfg, trx, dry_run);
    for (int p = 0; p < s->port_count; p++)
        rf_port_sample_rate(&s->ports[p], &cfg->rf_ports[p], trx);

    // 9. Checks, sub-band offsets and the summary line of each port.
    for (int p = 0; p < s->port_count; p++) {
        RfPortWork *w = &s->ports[p];
        RfPortConfig *pc = &cfg->rf_ports[p];
        const int S = pc->n_subband;
        if (!lte_is_235_smooth((uint64_t)(w->rate_mult > 0 ? w->rate_mult : 0)))
            rf_fail("invalid sample_rate_num: %d (must only have 2, 3 or 5 as prime factors)\n",
                    w->rate_mult);
        if ((int64_t)w->sample_rate * S < w->max_bw ||
            (int64_t)w->max_bw > (int64_t)w->rate_mult * S * 1920000)
            rf_fail("sample rate must be at least %d Hz\n", w->max_bw / S);
        for (int i = 0; i < S; i++)
            w->subband_offset[i] = lte_output_get_subband_offset(i, S, pc->guard_band,
                                                                 pc->nr_max_mu, w->sample_rate);
        if (w->udc) {
            w->dl_freq -= w->udc->lo_freq;
            w->ul_freq -= w->udc->lo_freq;
        }
        printf("RF%d: sample_rate=%0.3f MHz dl_freq=%0.3f MHz ul_freq=%0.3f MHz (band %s%d) "
               "dl_ant=%d ul_ant=%d",
               p, w->sample_rate / 1e6, (double)w->dl_freq / 1e6, (double)w->ul_freq / 1e6,
               w->band_is_nr ? "n" : "", w->band, w->n_dl_ant, w->n_ul_ant);
        if (S > 1) {
            printf(" subband_freq_offsets=");
            for (int i = 0; i < S; i++)
                printf("%s%0.3f", i ? " " : "", (double)w->subband_offset[i] / 1e6);
            printf(" MHz dl_bw=%0.1f MHz ul_bw=%0.1f MHz", w->dl_bw / 1e6, w->ul_bw / 1e6);
        }
        printf("\n");
    }
    fflush(stdout);

    // 10. The parameter block: channels numbered across ports in port order.
    TrxStartParams *b = &s->params;
    int tx = 0, rx = 0;
    for (int p = 0; p < s->port_count; p++) {
        RfPortWork *w = &s->ports[p];
        RfPortConfig *pc = &cfg->rf_ports[p];
        const int S = pc->n_subband;
        pc->dl_bandwidth = w->dl_bw;
        pc->ul_bandwidth = w->ul_bw;
        b->sample_rate[p].num = w->sample_rate;
        b->sample_rate[p].den = 1;
        b->tx_port_channels[p] = w->n_dl_ant;
        b->rx_port_channels[p] = w->n_ul_ant;
        const int tx_per_sb = w->n_dl_ant / S > 0 ? w->n_dl_ant / S : 1;
        const int rx_per_sb = w->n_ul_ant / S > 0 ? w->n_ul_ant / S : 1;
        for (int i = 0; i < w->n_dl_ant; i++, tx++) {
            b->tx_freq[tx] = w->dl_freq + w->subband_offset[i / tx_per_sb];
            b->tx_bandwidth[tx] = w->dl_bw;
        }
        for (int i = 0; i < w->n_ul_ant; i++, rx++) {
            b->rx_freq[rx] = w->ul_freq + w->subband_offset[i / rx_per_sb];
            b->rx_bandwidth[rx] = w->ul_bw;
        }
    }
    b->rf_port_count = s->port_count;
    if (trx_set_params(trx, b) < 0)
        rf_fail("Could not set RF driver start params\n");

    // 11. TX power offsets.
    for (int p = 0; p < s->port_count; p++) {
        RfPortWork *w = &s->ports[p];
        RfPortConfig *pc = &cfg->rf_ports[p];
        double off = json_get_double_opt_fatal(pc->obj, "tx_power_offset", 0);
        if (w->udc) {
            const double power = w->udc_port->tx_power_max - off - pc->tx_gain_offset;
            if (trx_set_gain_for_power(trx, p, power, w->udc_port->tx_gain_margin) < 0)
                fprintf(stderr, "Warning, could not set max power for RF port %d\n", p);
            off += w->udc->tx_power_offset;
        }
        trx_set_port_power_offset(trx, p, off);
    }

    // 12. NUMA nodes of the ports' samples.
    int64_t *nodes = static_cast<int64_t *>(tvk_mallocz(sizeof(int64_t) * (size_t)s->port_count));
    if (trx_get_numa_nodes(trx, nodes) < 0) {
        fprintf(stderr, "Error while retrieving numa nodes from trx driver\n");
        memset(nodes, 0, sizeof(int64_t) * (size_t)s->port_count);
    }
    for (int p = 0; p < s->port_count; p++)
        cfg->rf_ports[p].numa_nodes = nodes[p];
    tvk_free(nodes);
}

void
enb_rf_ports_work_free(EnbRfSetup *s)
{
    for (int p = 0; p < s->port_count; p++)
        tvk_free(s->ports[p].cells);
    tvk_free(s->ports);
    s->ports = nullptr;
    for (int i = 0; i < s->udc_count; i++)
        udc_free(&s->udcs[i]);
    tvk_free(s->udcs);
    s->udcs = nullptr;
    s->udc_count = 0;
}
