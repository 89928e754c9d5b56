// Radio statistics: per-port CPU time, throughput, TX/RX timing margin,
// receive-timestamp intervals and per-channel signal levels; the console
// trace lines and the remote-API objects.
#include "host/trx_host.h"

#include "common/json_field.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "radio/trx_ops.h"

#include <atomic>
#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/// A snapshot of the statistics of a set of ports.
struct TrxStatsSnap {
    int64_t rx_cpu_us, tx_cpu_us, tx_samples, rx_samples;
    double txrx_min, txrx_max, txrx_sum, txrx_sum2;
    int64_t txrx_count;
    double intv_min, intv_max, intv_sum, intv_sum2;
    int64_t intv_count;
    PowerStats *tx; ///< per global TX channel
    PowerStats *rx; ///< per global RX channel
};

struct TrxStatsSubscriber {
    uint32_t flags;
    int64_t elapsed_us; ///< at the last snapshot, 0 until the first
    TrxDriverState *s;
    TrxStatsSnap snap;
};

/* ---- Sample-path tap ---- */

static void
power_run(PowerStats *ps, const void *buf, int64_t first, int64_t n)
{
    if (n > 0)
        vec_power_stats(ps, static_cast<const CFloat *>(buf) + first, (int32_t)n);
}

// Folds the samples of one RX channel that fall inside the measurement
// windows.
static void
power_windows(const TrxStatsBlock *st, PowerStats *ps, const void *buf, int n, int64_t ts)
{
    const uint32_t period = st->win_period;
    int64_t k = 0;
    while (k < n) {
        uint32_t pos = (uint32_t)(((uint64_t)(ts + k) - st->win_origin) % period);
        // Window 2 may run past the end of the period into the next one.
        uint32_t wrap2 = st->win_end2 > period ? st->win_end2 - period : 0;
        bool inside =
                pos < st->win_end1 || (pos >= st->win_start2 && pos < st->win_end2) || pos < wrap2;
        uint32_t next = period;
        const uint32_t bounds[4] = {st->win_end1, st->win_start2, st->win_end2, wrap2};
        for (uint32_t bd : bounds)
            if (bd > pos && bd < next)
                next = bd;
        int64_t run = (int64_t)(next - pos);
        if (run > n - k)
            run = n - k;
        if (inside)
            power_run(ps, buf, k, run);
        k += run;
    }
}

void
trx_stats_channels(TrxPortState *p, int tx, const void *const *samples, int n, int64_t ts)
{
    TrxStatsBlock *st = &p->stats;
    if (tx) {
        if (!st->tx_pwr)
            return;
        for (int c = 0; c < p->tx_count; c++)
            power_run(&st->tx_pwr[p->tx_first + c], samples[c], 0, n);
        return;
    }
    if (!st->rx_pwr)
        return;
    for (int c = 0; c < p->rx_count; c++) {
        PowerStats *ps = &st->rx_pwr[p->rx_first + c];
        if (st->win_period == 0)
            power_run(ps, samples[c], 0, n);
        else
            power_windows(st, ps, samples[c], n, ts);
    }
}

/* ---- Users, reset, snapshot ---- */

static void
block_reset(TrxHostBlock *b, TrxStatsBlock *st)
{
    st->tx_samples = st->rx_samples = 0;
    st->tx_cpu_us = st->rx_cpu_us = 0;
    st->last_read_us = 0;
    st->txrx_min = st->txrx_max = st->txrx_sum = st->txrx_sum2 = 0;
    st->txrx_count = 0;
    st->intv_min = st->intv_max = st->intv_sum = st->intv_sum2 = 0;
    st->intv_count = 0;
    if (st->tx_pwr)
        memset(st->tx_pwr, 0, sizeof(PowerStats) * (size_t)b->tx_count);
    if (st->rx_pwr)
        memset(st->rx_pwr, 0, sizeof(PowerStats) * (size_t)b->rx_count);
}

static void
port_publish(TrxPortState *p)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int32_t>(p->stats_enabled).store(p->stats.timing + p->stats.samples);
}

static bool
in_mask(uint32_t mask, int port)
{
    return (mask >> (port & 31)) & 1;
}

int
trx_stats_enable(TrxDriverState *s, uint32_t flags, uint32_t port_mask)
{
    TrxHostBlock *b = trx_host(s);
    if (!flags || !port_mask)
        return 0;
    for (int i = 0; i < b->port_count; i++) {
        TrxPortState *p = &b->ports[i];
        PowerStats *tx =
                p->stats.tx_pwr ? nullptr : tvk_new_array<PowerStats>((size_t)b->tx_count + 1);
        PowerStats *rx =
                p->stats.rx_pwr ? nullptr : tvk_new_array<PowerStats>((size_t)b->rx_count + 1);
        pthread_mutex_lock(&p->stats_lock);
        if (tx)
            p->stats.tx_pwr = tx;
        if (rx)
            p->stats.rx_pwr = rx;
        block_reset(b, &p->stats);
        if (in_mask(port_mask, i)) {
            if (flags & TRX_STATS_TIMING)
                p->stats.timing++;
            if (flags & TRX_STATS_SAMPLES)
                p->stats.samples++;
        }
        port_publish(p);
        pthread_mutex_unlock(&p->stats_lock);
    }
    b->trace.last_snapshot_us = tvk_get_time_us();
    return 1;
}

void
trx_stats_disable(TrxDriverState *s, uint32_t flags, uint32_t port_mask)
{
    TrxHostBlock *b = trx_host(s);
    for (int i = 0; i < b->port_count; i++) {
        if (!in_mask(port_mask, i))
            continue;
        TrxPortState *p = &b->ports[i];
        pthread_mutex_lock(&p->stats_lock);
        if ((flags & TRX_STATS_TIMING) && p->stats.timing > 0)
            p->stats.timing--;
        if ((flags & TRX_STATS_SAMPLES) && p->stats.samples > 0)
            p->stats.samples--;
        port_publish(p);
        pthread_mutex_unlock(&p->stats_lock);
    }
}

static void
merge_minmax(double *mn, double *mx, double *sum, double *sum2, int64_t *count, double pmn,
             double pmx, double psum, double psum2, int64_t pcount)
{
    if (pcount == 0)
        return;
    if (*count == 0) {
        *mn = pmn;
        *mx = pmx;
    } else {
        if (pmn < *mn)
            *mn = pmn;
        if (pmx > *mx)
            *mx = pmx;
    }
    *sum += psum;
    *sum2 += psum2;
    *count += pcount;
}

static void
snap_reset(TrxHostBlock *b, TrxStatsSnap *sn)
{
    PowerStats *tx = sn->tx, *rx = sn->rx;
    memset(sn, 0, sizeof(*sn));
    sn->tx = tx;
    sn->rx = rx;
    if (tx)
        memset(tx, 0, sizeof(PowerStats) * (size_t)b->tx_count);
    if (rx)
        memset(rx, 0, sizeof(PowerStats) * (size_t)b->rx_count);
}

static int64_t
stats_snapshot(TrxDriverState *s, TrxStatsSnap *sn, uint32_t port_mask)
{
    TrxHostBlock *b = trx_host(s);
    snap_reset(b, sn);
    for (int i = 0; i < b->port_count; i++) {
        TrxPortState *p = &b->ports[i];
        TrxStatsBlock *st = &p->stats;
        pthread_mutex_lock(&p->stats_lock);
        if (in_mask(port_mask, i)) {
            sn->rx_cpu_us += st->rx_cpu_us;
            sn->tx_cpu_us += st->tx_cpu_us;
            sn->tx_samples += st->tx_samples;
            sn->rx_samples += st->rx_samples;
            merge_minmax(&sn->txrx_min, &sn->txrx_max, &sn->txrx_sum, &sn->txrx_sum2,
                         &sn->txrx_count, st->txrx_min, st->txrx_max, st->txrx_sum, st->txrx_sum2,
                         st->txrx_count);
            merge_minmax(&sn->intv_min, &sn->intv_max, &sn->intv_sum, &sn->intv_sum2,
                         &sn->intv_count, st->intv_min, st->intv_max, st->intv_sum, st->intv_sum2,
                         st->intv_count);
            for (int c = 0; c < p->tx_count && st->tx_pwr && sn->tx; c++)
                sn->tx[p->tx_first + c] = st->tx_pwr[p->tx_first + c];
            for (int c = 0; c < p->rx_count && st->rx_pwr && sn->rx; c++)
                sn->rx[p->rx_first + c] = st->rx_pwr[p->rx_first + c];
        }
        block_reset(b, st);
        pthread_mutex_unlock(&p->stats_lock);
    }
    int64_t now = tvk_get_time_us();
    int64_t elapsed = now - b->trace.last_snapshot_us;
    b->trace.last_snapshot_us = now;
    return elapsed;
}

void
trx_set_rx_stats_windows(TrxDriverState *s, int port, uint32_t period, uint32_t origin,
                         uint32_t end1, uint32_t start2, int32_t length2)
{
    TrxHostBlock *b = trx_host(s);
    if (port < 0 || port >= b->port_count)
        return;
    TrxPortState *p = &b->ports[port];
    pthread_mutex_lock(&p->stats_lock);
    TrxStatsBlock *st = &p->stats;
    st->win_period = period;
    st->win_origin = origin;
    st->win_end1 = end1;
    if (period == 0 || length2 < 1) {
        st->win_start2 = st->win_end2 = period;
    } else {
        st->win_start2 =
                (uint32_t)(((int64_t)start2 - origin) % (int64_t)period + (int64_t)period) % period;
        st->win_end2 = st->win_start2 + (uint32_t)length2;
    }
    pthread_mutex_unlock(&p->stats_lock);
}

/* ---- Levels ---- */

static float
level_rms(const PowerStats *ps)
{
    return trx_fast_db((float)(ps->power_sum / (double)ps->n_samples));
}

static float
level_max(const PowerStats *ps)
{
    return trx_fast_db(ps->max_power);
}

static float
tx_abs_power(TrxDriverState *s, int channel)
{
    float v = 0;
    trx_get_abs_tx_power(s, &v, channel);
    return v;
}

static float
rx_abs_power(TrxDriverState *s, int channel)
{
    float v = 0;
    if (s->trx_get_abs_rx_power_func)
        s->trx_get_abs_rx_power_func(s, &v, channel);
    return v;
}

/* ---- Console trace ---- */

void
trx_trace_start(TrxDriverState *s, uint32_t flags, uint32_t port_mask, TrxPrintfFn *printer,
                void *opaque)
{
    TrxHostBlock *b = trx_host(s);
    trx_stats_enable(s, flags, port_mask);
    TrxTraceSettings *t = &b->trace;
    t->flags = flags;
    t->port_mask = port_mask;
    t->printer = printer;
    t->printer_opaque = opaque;
    t->ref_cpu_us = tvk_get_process_cpu_us();
    t->ref_wall_us = tvk_get_time_us();
    t->lines_left = 0;
    std::atomic_ref<uint32_t>(b->tx_underflows).exchange(0);
    std::atomic_ref<uint32_t>(b->rx_overflows).exchange(0);
}

void
trx_trace_stop(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    trx_stats_disable(s, b->trace.flags, b->trace.port_mask);
    b->trace.flags = 0;
}

namespace
{
struct Line {
    TvkBuf buf;
};
} // namespace

static void line_printf(Line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void
line_printf(Line *l, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(&l->buf, fmt, ap);
    va_end(ap);
}

static void
trace_header_lines(TrxDriverState *s, Line *l, int dbm)
{
    TrxHostBlock *b = trx_host(s);
    TrxTraceSettings *t = &b->trace;
    const bool mt = s->trx_read_mt_func != nullptr;
    if (t->flags & TRX_STATS_TIMING) {
        line_printf(l, "\n-Proc- --RX---------- --TX----------  --TX/RX diff (ms)--- --Err----%s\n",
                    mt ? "  ---TS diff (us)--" : "");
        line_printf(l, "   CPU    MS/s    CPU    MS/s    CPU   min/ avg/ max sigma    U    O%s\n",
                    mt ? "  min/avg/max sigma" : "");
        return;
    }
    line_printf(l, "\n");
    for (int c = 0; c < b->tx_count; c++)
        if (in_mask(t->port_mask, b->tx_port[c]))
            line_printf(l, "--P%d/TX%2d-- ", b->tx_port[c], c + 1);
    line_printf(l, "%s", dbm ? " dBm " : "dBFS ");
    for (int c = 0; c < b->rx_count; c++)
        if (in_mask(t->port_mask, b->rx_port[c]))
            line_printf(l, "--P%d/RX%2d-- ", b->rx_port[c], c + 1);
    line_printf(l, "\n");
    for (int c = 0; c < b->tx_count; c++)
        if (in_mask(t->port_mask, b->tx_port[c]))
            line_printf(l, "  RMS   MAX ");
    line_printf(l, " SAT ");
    for (int c = 0; c < b->rx_count; c++)
        if (in_mask(t->port_mask, b->rx_port[c]))
            line_printf(l, "  RMS   MAX ");
    line_printf(l, "\n");
}

static double
sigma(double sum, double sum2, int64_t count)
{
    double avg = sum / (double)count;
    double v = sum2 / (double)count - avg * avg;
    return v > 0 ? sqrt(v) : 0;
}

void
trx_trace_print(TrxDriverState *s, int dbm)
{
    TrxHostBlock *b = trx_host(s);
    TrxTraceSettings *t = &b->trace;
    TrxStatsSnap sn{};
    sn.tx = tvk_new_array<PowerStats>((size_t)b->tx_count + 1);
    sn.rx = tvk_new_array<PowerStats>((size_t)b->rx_count + 1);
    int64_t elapsed = stats_snapshot(s, &sn, t->port_mask);
    if (elapsed <= 0)
        elapsed = 1;
    int64_t cpu_now = tvk_get_process_cpu_us();
    int64_t wall_now = tvk_get_time_us();
    Line l{};
    tvk_buf_init_empty(&l.buf);
    if (t->lines_left <= 0) {
        trace_header_lines(s, &l, dbm);
        t->lines_left = 10;
    }
    t->lines_left--;
    if (t->flags & TRX_STATS_TIMING) {
        int64_t wall = wall_now - t->ref_wall_us;
        double proc = wall > 0 ? (double)(cpu_now - t->ref_cpu_us) * 100.0 / (double)wall : 0;
        char diff[128];
        if (sn.txrx_count > 0)
            snprintf(diff, sizeof(diff), "%0.*f/%0.*f/%0.*f ±%0.*f", 2, sn.txrx_min, 2,
                     sn.txrx_sum / (double)sn.txrx_count, 2, sn.txrx_max, 2,
                     sigma(sn.txrx_sum, sn.txrx_sum2, sn.txrx_count));
        else
            snprintf(diff, sizeof(diff), "%0.*f/%0.*f/%0.*f ±%0.*f", 2, 0.0, 2, 0.0, 2, 0.0, 2,
                     0.0);
        uint32_t u = std::atomic_ref<uint32_t>(b->tx_underflows).exchange(0);
        uint32_t o = std::atomic_ref<uint32_t>(b->rx_overflows).exchange(0);
        line_printf(&l, "%5.1f%% %7.3f %5.1f%% %7.3f %5.1f%%  %s %4d %4d", proc,
                    (double)sn.rx_samples / (double)elapsed,
                    (double)sn.rx_cpu_us * 100.0 / (double)elapsed,
                    (double)sn.tx_samples / (double)elapsed,
                    (double)sn.tx_cpu_us * 100.0 / (double)elapsed, diff, (int)u, (int)o);
        if (s->trx_read_mt_func) {
            char iv[128];
            if (sn.intv_count > 0)
                snprintf(iv, sizeof(iv), "%*d/%*.f/%*d ±%*.f", 3, (int)sn.intv_min, 3,
                         sn.intv_sum / (double)sn.intv_count, 3, (int)sn.intv_max, 3,
                         sigma(sn.intv_sum, sn.intv_sum2, sn.intv_count));
            else
                snprintf(iv, sizeof(iv), "%*d/%*.f/%*d ±%*.f", 3, 0, 3, 0.0, 3, 0, 3, 0.0);
            line_printf(&l, "  %s\n", iv);
        } else {
            line_printf(&l, "\n");
        }
    } else if (t->flags & TRX_STATS_SAMPLES) {
        int64_t sat = 0;
        for (int c = 0; c < b->tx_count; c++) {
            if (!in_mask(t->port_mask, b->tx_port[c]))
                continue;
            const PowerStats *ps = &sn.tx[c];
            if (ps->n_samples > 0 && ps->power_sum > 0) {
                float off = dbm ? tx_abs_power(s, c) : 0;
                line_printf(&l, "%5.1f %5.1f ", level_rms(ps) + off, level_max(ps) + off);
                sat += ps->sat_count;
            } else {
                line_printf(&l, "%5s %5s ", "-", "-");
            }
        }
        line_printf(&l, "%4" PRId64 " ", sat);
        for (int c = 0; c < b->rx_count; c++) {
            if (!in_mask(t->port_mask, b->rx_port[c]))
                continue;
            const PowerStats *ps = &sn.rx[c];
            if (ps->n_samples > 0 && ps->max_power > 0) {
                float off = dbm ? rx_abs_power(s, c) : 0;
                line_printf(&l, "%5.1f %5.1f ", level_rms(ps) + off, level_max(ps) + off);
            } else if (ps->n_samples > 0) {
                line_printf(&l, "%5s %5s ", "-", "empty");
            } else {
                line_printf(&l, "%5s %5s ", "-", "-");
            }
        }
        line_printf(&l, "\n");
    }
    char *text = tvk_buf_detach_str(&l.buf, nullptr);
    if (text && t->printer)
        t->printer(t->printer_opaque, "%s", text);
    tvk_free(text);
    tvk_buf_free(&l.buf);
    tvk_free(sn.tx);
    tvk_free(sn.rx);
    t->ref_cpu_us = cpu_now;
    t->ref_wall_us = wall_now;
}

static uint32_t
parse_port_list(const char *list)
{
    uint32_t mask = 0;
    const char *c = list;
    while (*c) {
        char *end = nullptr;
        unsigned long n = strtoul(c, &end, 0);
        if (end == c)
            break;
        mask |= 1u << (n % 32);
        c = end;
        if (*c == ',')
            c++;
    }
    return mask;
}

int
trx_trace_parse_cpu(TrxTraceOptions *o, int *pos, int argc, char **argv)
{
    if (*pos >= argc || strcmp(argv[*pos], "cpu") != 0)
        return 0;
    (*pos)++;
    o->flags |= TRX_STATS_TIMING;
    o->port_mask = UINT32_MAX;
    const char *rest;
    while (*pos < argc && tvk_strstart(argv[*pos], "rf_ports=", &rest)) {
        o->port_mask = parse_port_list(rest);
        (*pos)++;
    }
    return 1;
}

int
trx_trace_parse_spl(TrxTraceOptions *o, int *pos, int argc, char **argv)
{
    if (*pos >= argc || strcmp(argv[*pos], "spl") != 0)
        return 0;
    (*pos)++;
    o->flags |= TRX_STATS_SAMPLES;
    o->port_mask = UINT32_MAX;
    o->dbm = 0;
    const char *rest;
    while (*pos < argc) {
        if (tvk_strstart(argv[*pos], "rf_ports=", &rest))
            o->port_mask = parse_port_list(rest);
        else if (!strcmp(argv[*pos], "dbm"))
            o->dbm = 1;
        else
            break;
        (*pos)++;
    }
    return 1;
}

/* ---- Remote API ---- */

int
trx_stats_parse_options(const JSONValue *req, uint32_t *flags)
{
    int samples = 0, rf = 0;
    *flags = 0;
    if (json_get_bool_opt(req, "samples", 0, &samples) < 0 ||
        json_get_bool_opt(req, "rf", 0, &rf) < 0)
        return -1;
    *flags = (samples ? TRX_STATS_SAMPLES : 0) | (rf ? TRX_STATS_TIMING : 0);
    return 0;
}

void
trx_stats_sub_release(TrxStatsSubscriber *sub)
{
    if (!sub)
        return;
    trx_stats_disable(sub->s, sub->flags, UINT32_MAX);
    tvk_free(sub->snap.tx);
    tvk_free(sub->snap.rx);
    tvk_free(sub);
}

void
trx_stats_sub_update(TrxDriverState *s, TrxStatsSubscriber **slot, uint32_t flags)
{
    TrxHostBlock *b = trx_host(s);
    TrxStatsSubscriber *sub = *slot;
    if (!sub) {
        if (!flags)
            return;
        sub = tvk_new<TrxStatsSubscriber>();
        if (!sub)
            return;
        sub->s = s;
        sub->snap.tx = tvk_new_array<PowerStats>((size_t)b->tx_count + 1);
        sub->snap.rx = tvk_new_array<PowerStats>((size_t)b->rx_count + 1);
        trx_stats_enable(s, flags, UINT32_MAX);
        sub->flags = flags;
        *slot = sub;
        return;
    }
    if (!flags) {
        trx_stats_sub_release(sub);
        *slot = nullptr;
        return;
    }
    uint32_t added = flags & ~sub->flags, removed = sub->flags & ~flags;
    if (removed)
        trx_stats_disable(s, removed, UINT32_MAX);
    sub->flags = flags;
    if (added) {
        // Enabling resets every block: no snapshot now.
        trx_stats_enable(s, added, UINT32_MAX);
        sub->elapsed_us = 0;
        return;
    }
    sub->elapsed_us = stats_snapshot(s, &sub->snap, UINT32_MAX);
}

static JSONValue *
levels_json(TrxDriverState *s, const PowerStats *ps, float abs_power)
{
    (void)s;
    JSONValue *o = json_new_object();
    if (ps->n_samples > 0) {
        float rms = level_rms(ps);
        json_object_set(o, "rms", json_new_number_rounded(rms, 1));
        json_object_set(o, "max", json_new_number_rounded(level_max(ps), 1));
        json_object_set(o, "rms_dbm", json_new_number_rounded(rms + abs_power, 1));
    }
    json_object_set(o, "sat", json_new_int64(ps->sat_count));
    json_object_set(o, "count", json_new_int64(ps->n_samples));
    return o;
}

void
trx_stats_to_json(TrxDriverState *s, TrxStatsSubscriber *sub, JSONValue *reply)
{
    TrxHostBlock *b = trx_host(s);
    if (!sub || sub->elapsed_us == 0)
        return;
    const TrxStatsSnap *sn = &sub->snap;
    const double el = (double)sub->elapsed_us;
    if (sub->flags & TRX_STATS_TIMING) {
        JSONValue *rf = json_new_object();
        json_object_set(rf, "rx_sample_rate",
                        json_new_number_rounded((double)sn->rx_samples / el, 6));
        json_object_set(rf, "tx_sample_rate",
                        json_new_number_rounded((double)sn->tx_samples / el, 6));
        json_object_set(rf, "rx_cpu_time",
                        json_new_number_rounded((double)sn->rx_cpu_us * 100.0 / el, 1));
        json_object_set(rf, "tx_cpu_time",
                        json_new_number_rounded((double)sn->tx_cpu_us * 100.0 / el, 1));
        json_object_set(rf, "rx_count", json_new_int64(sn->rx_samples));
        json_object_set(rf, "tx_count", json_new_int64(sn->tx_samples));
        if (sn->txrx_count > 0) {
            json_object_set(rf, "rxtx_delay_min", json_new_number_rounded(sn->txrx_min, 3));
            json_object_set(rf, "rxtx_delay_avg",
                            json_new_number_rounded(sn->txrx_sum / (double)sn->txrx_count, 3));
            json_object_set(rf, "rxtx_delay_max", json_new_number_rounded(sn->txrx_max, 3));
            json_object_set(
                    rf, "rxtx_delay_sd",
                    json_new_number_rounded(sigma(sn->txrx_sum, sn->txrx_sum2, sn->txrx_count), 3));
        }
        json_object_set(reply, "rf", rf);
    }
    if (sub->flags & TRX_STATS_SAMPLES) {
        JSONValue *spl = json_new_object();
        JSONValue *tx = json_new_array();
        for (int c = 0; c < b->tx_count; c++)
            json_array_push(tx, levels_json(s, &sn->tx[c], tx_abs_power(s, c)));
        JSONValue *rx = json_new_array();
        for (int c = 0; c < b->rx_count; c++)
            json_array_push(rx, levels_json(s, &sn->rx[c], rx_abs_power(s, c)));
        json_object_set(spl, "tx", tx);
        json_object_set(spl, "rx", rx);
        json_object_set(reply, "samples", spl);
    }
}

void
trx_channels_to_json(TrxDriverState *s, JSONValue *obj)
{
    TrxHostBlock *b = trx_host(s);
    JSONValue *rx = json_new_array();
    for (int c = 0; c < b->rx_count; c++) {
        double gain = 0;
        int64_t freq = 0;
        int port = 0;
        trx_rx_channel_info(s, c, &gain, &freq, &port);
        JSONValue *o = json_new_object();
        json_object_set(o, "gain", json_new_number(gain));
        json_object_set(o, "freq", json_new_number((double)freq / 1000000.0));
        json_object_set(o, "port", json_new_int(port));
        json_array_push(rx, o);
    }
    JSONValue *tx = json_new_array();
    for (int c = 0; c < b->tx_count; c++) {
        double gain = 0;
        int64_t freq = 0;
        int port = 0;
        trx_tx_channel_info(s, c, &gain, &freq, &port);
        JSONValue *o = json_new_object();
        json_object_set(o, "gain", json_new_number(gain));
        json_object_set(o, "freq", json_new_number((double)freq / 1000000.0));
        json_object_set(o, "port", json_new_int(port));
        json_array_push(tx, o);
    }
    json_object_set(obj, "rx_channels", rx);
    json_object_set(obj, "tx_channels", tx);
}
