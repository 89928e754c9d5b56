// Sample and packet I/O of the RF ports: the receive time line (offset, gap
// filling, overlap trimming, discontinuity limit), error limits, underflow
// and overflow counts with their periodic report, and the host events.
#include "trx_host.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "razovi/sigutil.h"

#include <atomic>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

enum {
    TRX_MAX_READ_ERRORS = 4,      // consecutive errors returned before the exit
    TRX_REPORT_PERIOD_MS = 10000, // overflow and underflow report
};

static constexpr uint64_t TRX_CALL_ONE = 1ull << 32;

static void
trx_counter_add(uint64_t *c, uint64_t v)
{
    std::atomic_ref<uint64_t>(*c).fetch_add(v);
}

static void
trx_total_add(uint32_t *c, uint32_t v)
{
    std::atomic_ref<uint32_t>(*c).fetch_add(v);
}

static void
trx_read_error(TrxPortState *p, int ret)
{
    if (++p->read_errors > TRX_MAX_READ_ERRORS)
        trx_fatal(41, "Too many radio frontend errors on rf port %d: %d\n", p->index, ret);
}

// Every ten seconds: the share of overflowed reads and underflowed writes.
static void
trx_report_overflows(TrxHostBlock *b, TrxPortState *p)
{
    int64_t now = tvk_get_time_ms();
    if (now <= p->next_report_ms)
        return;
    uint64_t tx = std::atomic_ref<uint64_t>(p->tx_counters).exchange(0);
    uint64_t rx = std::atomic_ref<uint64_t>(p->rx_counters).exchange(0);
    int64_t underflows = (int64_t)(tx & 0xffffffffu), writes = (int64_t)(tx >> 32);
    int64_t overflows = (int64_t)(rx & 0xffffffffu), reads = (int64_t)(rx >> 32);
    if (underflows != 0 || overflows != 0) {
        char line[256];
        size_t pos = 0;
        tvk_snprintf_pos(line, sizeof(line), &pos, "port #%d", p->index);
        if (overflows != 0)
            tvk_snprintf_pos(line, sizeof(line), &pos, " overflow=%" PRId64 "%% (%" PRId64 ")",
                             reads ? overflows * 100 / reads : 0, overflows);
        if (underflows != 0)
            tvk_snprintf_pos(line, sizeof(line), &pos, " underflow=%" PRId64 "%% (%" PRId64 ")",
                             writes ? underflows * 100 / writes : 0, underflows);
        trx_log(b, LOG_LEVEL_WARN, "%s\n", line);
        lte_stderr_printf(0, "TRX %s\n", line);
    }
    p->next_report_ms = now + TRX_REPORT_PERIOD_MS;
}

static TrxPortState *
trx_port(TrxDriverState *s, int port)
{
    TrxHostBlock *b = trx_host(s);
    TVK_ASSERT(port >= 0 && port < b->port_count);
    return &b->ports[port];
}

/* ---- Writing ---- */

void
trx_write(TrxDriverState *s, int64_t timestamp, const void **samples, int count, int port,
          TrxWriteMeta *meta, int mt)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    int stats = trx_atomic_load(&p->stats_enabled);
    int64_t cpu0 = stats ? tvk_get_thread_cpu_us() : 0;

    meta->timestamp_valid = 0;
    meta->underflow_count = 0;
    meta->flags |= TRX_WRITE_FLAG_HOST;
    const void **buf = (meta->flags & TRX_WRITE_FLAG_NO_SAMPLES) ? nullptr : samples;
    TrxWriteFn *fn = mt && s->trx_write_mt_func ? s->trx_write_mt_func : s->trx_write_func;
    fn(s, timestamp, buf, count, port, meta);

    trx_counter_add(&p->tx_counters, meta->underflow_count + TRX_CALL_ONE);
    trx_total_add(&b->tx_underflows, meta->underflow_count);

    if (stats) {
        pthread_mutex_lock(&p->stats_lock);
        TrxStatsBlock *st = &p->stats;
        st->tx_samples += count;
        if (st->timing) {
            st->tx_cpu_us += tvk_get_thread_cpu_us() - cpu0;
            double diff;
            int have = 1;
            if (meta->timestamp_valid) {
                diff = (double)(timestamp - meta->timestamp) / p->sample_rate * 1000.0;
            } else if (trx_atomic_load(&p->first_read_seen)) {
                int64_t next = trx_atomic_load(&p->rx_next_ts);
                diff = ((double)(timestamp - next) / p->sample_rate -
                        (double)(tvk_get_time_us() - st->last_read_us) / 1e6) *
                       1000.0;
            } else {
                have = 0;
                diff = 0;
            }
            if (have) {
                if (st->txrx_count == 0 || diff < st->txrx_min)
                    st->txrx_min = diff;
                if (st->txrx_count == 0 || diff > st->txrx_max)
                    st->txrx_max = diff;
                st->txrx_sum += diff;
                st->txrx_sum2 += diff * diff;
                st->txrx_count++;
            }
        }
        if (st->samples && buf)
            trx_stats_channels(p, 1, buf, count, timestamp);
        pthread_mutex_unlock(&p->stats_lock);
    }
    if (trx_atomic_load(&p->meter.enabled))
        trx_power_meter_write(s, p, buf, count, meta->flags);
    if (trx_atomic_load(&p->dump_tx.state) == TRX_DUMP_RUNNING)
        trx_iq_dump_queue(b, &p->dump_tx, buf, count, meta->flags, timestamp);
}

/* ---- Reading ---- */

// Distance of @p timestamp from the expected one; exits with status 40 when
// a gap reaches the discontinuity threshold.
static int64_t
trx_check_gap(TrxHostBlock *b, TrxPortState *p, int64_t timestamp)
{
    if (!p->first_read_seen) {
        std::atomic_ref<int32_t>(p->first_read_seen).store(1);
        p->last_read_cpu_us = tvk_get_process_cpu_us();
        return 0;
    }
    int64_t gap = timestamp - p->rx_next_ts;
    if (gap > 0 && p->disc_threshold > 0 && gap + p->zeros_left >= p->disc_threshold) {
        double cpu = (double)(tvk_get_process_cpu_us() - p->last_read_cpu_us) * p->sample_rate /
                     10000.0 / (double)gap;
        trx_fatal_gate(b);
        trx_fatal(40, "TRX discontinuity too wide on port %d: %" PRId64 "ms (cpu=%.1f%%)\n",
                  p->index, gap * 1000 / (int64_t)p->sample_rate, cpu);
    }
    p->last_read_cpu_us = tvk_get_process_cpu_us();
    return gap;
}

static void
trx_set_next_ts(TrxPortState *p, int64_t ts)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int64_t>(p->rx_next_ts).store(ts);
}

int
trx_read(TrxDriverState *s, int64_t *timestamp, void **samples, int count, int port,
         TrxReadMeta *meta)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    int64_t ts = 0;
    int n;

    if (p->zeros_left > 0) {
        n = count < p->zeros_left ? count : p->zeros_left;
        meta->overflow_count = 0;
        for (int c = 0; c < p->rx_count; c++)
            memset(samples[c], 0, (size_t)n * sizeof(TrxComplex));
        p->zeros_left -= n;
        ts = p->rx_next_ts;
    } else {
        int stats = trx_atomic_load(&p->stats_enabled);
        int64_t cpu0 = stats ? tvk_get_thread_cpu_us() : 0;
        int ret;
        if (s->trx_read_func) {
            meta->flags = TRX_READ_FLAG_META | (b->log ? TRX_READ_FLAG_AGC : 0);
            meta->overflow_count = 0;
            meta->agc_changed = 0;
            ret = s->trx_read_func(s, &ts, samples, count, port, meta);
            trx_report_agc(s, port, meta->overflow_count, meta->agc_changed);
            trx_report_overflows(b, p);
        } else {
            ret = s->trx_read_legacy_func(s, &ts, samples, count, port);
        }
        if (ret < 0) {
            trx_read_error(p, ret);
            return ret;
        }
        if (ret == 0) {
            p->read_errors = 0;
            return 0;
        }
        // A driver may not deliver more than asked.
        n = ret > count ? count : ret;
        if (stats) {
            pthread_mutex_lock(&p->stats_lock);
            p->stats.rx_samples += n;
            if (p->stats.timing) {
                p->stats.last_read_us = tvk_get_time_us();
                p->stats.rx_cpu_us += tvk_get_thread_cpu_us() - cpu0;
            }
            if (p->stats.samples)
                trx_stats_channels(p, 0, samples, n, ts + p->rx_ts_offset);
            pthread_mutex_unlock(&p->stats_lock);
        }
        p->read_errors = 0;
        ts += p->rx_ts_offset;
        int64_t gap = trx_check_gap(b, p, ts);
        if (gap > 0) {
            // The samples just read are dropped: zeros from the expected
            // timestamp cover the gap and them.
            p->zeros_left = (int32_t)(gap + n);
            return 0;
        }
        if (gap < 0) {
            if (-gap >= n)
                return 0;
            int k = (int)-gap;
            for (int c = 0; c < p->rx_count; c++) {
                TrxComplex *buf = static_cast<TrxComplex *>(samples[c]);
                memmove(buf, buf + k, (size_t)(n - k) * sizeof(TrxComplex));
            }
            n -= k;
            ts = p->rx_next_ts;
        }
    }
    if (trx_atomic_load(&p->dump_rx.state) == TRX_DUMP_RUNNING)
        trx_iq_dump_queue(b, &p->dump_rx, samples, n, 0, ts);
    *timestamp = ts;
    trx_set_next_ts(p, ts + n);
    return n;
}

int
trx_read_mt(TrxDriverState *s, int64_t timestamp, void **samples, int count, int port,
            TrxReadMeta *meta)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    if (!s->trx_read_mt_func)
        return -1;
    meta->flags = TRX_READ_FLAG_META | (b->log ? TRX_READ_FLAG_AGC : 0);
    meta->overflow_count = 0;
    meta->agc_changed = 0;
    int stats = trx_atomic_load(&p->stats_enabled);
    int64_t t0 = stats ? tvk_get_time_us() : 0;
    int ret = s->trx_read_mt_func(s, timestamp - p->rx_ts_offset, samples, count, port, meta);
    trx_report_agc(s, port, meta->overflow_count, meta->agc_changed);
    if (stats) {
        pthread_mutex_lock(&p->stats_lock);
        int64_t now = tvk_get_time_us();
        if (p->stats.timing) {
            p->stats.last_read_us = now;
            p->stats.rx_cpu_us += now - t0;
        }
        if (p->stats.samples && ret >= 0)
            trx_stats_channels(p, 0, samples, count, timestamp);
        pthread_mutex_unlock(&p->stats_lock);
    }
    if (trx_atomic_load(&p->dump_rx.state) == TRX_DUMP_RUNNING)
        trx_iq_dump_queue(b, &p->dump_rx, samples, count, ret < 0 ? 1 : 0,
                          timestamp - p->rx_ts_offset);
    return ret;
}

int
trx_read_timestamp(TrxDriverState *s, int64_t *timestamp, int port)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    if (!s->trx_read_timestamp_func)
        return -1;
    int64_t ts = 0;
    int ret = s->trx_read_timestamp_func(s, &ts, port);
    if (ret < 0) {
        trx_read_error(p, ret);
        return ret;
    }
    p->read_errors = 0;
    ts += p->rx_ts_offset;
    int64_t gap = trx_check_gap(b, p, ts);
    *timestamp = ts;
    if (gap < 0)
        return 0;
    if (trx_atomic_load(&p->stats_enabled)) {
        pthread_mutex_lock(&p->stats_lock);
        TrxStatsBlock *st = &p->stats;
        st->rx_samples += gap;
        double us = (double)gap * 1e6 / p->sample_rate;
        if (st->intv_count == 0 || us < st->intv_min)
            st->intv_min = us;
        if (st->intv_count == 0 || us > st->intv_max)
            st->intv_max = us;
        st->intv_sum += us;
        st->intv_sum2 += us * us;
        st->intv_count++;
        pthread_mutex_unlock(&p->stats_lock);
    }
    trx_report_overflows(b, p);
    trx_set_next_ts(p, ts);
    return gap > INT32_MAX ? INT32_MAX : (int)gap;
}

/* ---- Packets ---- */

void
trx_write_packets(TrxDriverState *s, TrxPacketDesc **pkts, int count, int port, TrxPacketMeta *meta)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    if (count == 0) {
        meta->count8 = 0;
        return;
    }
    if (!s->trx_write_packets_func)
        trx_fatal(1, "S72 not supported by the TRX driver\n");
    int stats = trx_atomic_load(&p->stats_enabled);
    int64_t cpu0 = stats ? tvk_get_thread_cpu_us() : 0;
    meta->flags |= 3;
    meta->underflow_count = 0;
    meta->count8 = 0;
    s->trx_write_packets_func(s, pkts, count, port, meta);
    if (meta->count8 && meta->drift <= 0 && (-meta->drift / 1000) >= b->disc_threshold_ms) {
        trx_fatal_gate(b);
        trx_fatal(40, "TRX drift too wide on port %d: %" PRId64 "ms\n", p->index,
                  meta->drift / 1000);
    }
    trx_counter_add(&p->tx_counters, meta->underflow_count + (uint64_t)count * TRX_CALL_ONE);
    trx_total_add(&b->tx_underflows, meta->underflow_count);
    if (stats) {
        pthread_mutex_lock(&p->stats_lock);
        TrxStatsBlock *st = &p->stats;
        st->tx_cpu_us += tvk_get_thread_cpu_us() - cpu0;
        if (meta->count8 && st->timing) {
            double diff = (double)meta->drift / 1000.0;
            if (st->txrx_count == 0 || diff < st->txrx_min)
                st->txrx_min = diff;
            if (st->txrx_count == 0 || diff > st->txrx_max)
                st->txrx_max = diff;
            st->txrx_sum += diff;
            st->txrx_sum2 += diff * diff;
            st->txrx_count++;
        }
        pthread_mutex_unlock(&p->stats_lock);
    }
    if (!s->trx_alloc_packet_func) {
        for (int i = 0; i < count; i++) {
            tvk_free(pkts[i]->data);
            pkts[i]->data = nullptr;
        }
    }
}

void *
trx_alloc_packet(TrxDriverState *s, int port, TrxPacketDesc *pkt, int size)
{
    pkt->data = nullptr;
    pkt->len = 0;
    pkt->reserved = 0;
    pkt->time = -1;
    pkt->flag = 0;
    if (s->trx_alloc_packet_func)
        return s->trx_alloc_packet_func(s, pkt, size, port);
    if (size < 0)
        return nullptr;
    pkt->data = static_cast<uint8_t *>(tvk_malloc((size_t)size));
    return pkt->data;
}

int
trx_read_packets(TrxDriverState *s, TrxPacketDesc **pkts, int count, int port, TrxPacketMeta *meta)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = trx_port(s, port);
    if (!s->trx_read_packets_func)
        trx_fatal(1, "S72 not supported by the TRX driver\n");
    int stats = trx_atomic_load(&p->stats_enabled);
    int64_t cpu0 = stats ? tvk_get_thread_cpu_us() : 0;
    meta->flags |= 1;
    meta->count8 = 0;
    int ret = s->trx_read_packets_func(s, pkts, count, port, meta);
    if (ret < 0) {
        trx_read_error(p, ret);
        return ret;
    }
    p->read_errors = 0;
    if (ret == 0)
        return 0;
    if (stats) {
        pthread_mutex_lock(&p->stats_lock);
        p->stats.rx_cpu_us += tvk_get_thread_cpu_us() - cpu0;
        pthread_mutex_unlock(&p->stats_lock);
    }
    trx_counter_add(&p->rx_counters, meta->count8 + TRX_CALL_ONE);
    trx_total_add(&b->rx_overflows, meta->count8);
    trx_report_overflows(b, p);
    return ret;
}

int
trx_get_packet_config(TrxDriverState *s, int port, TrxPacketConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    if (!s->trx_get_packet_config_func) {
        cfg->max_pdu_size = 1472;
        cfg->value2 = 1;
        return 0;
    }
    if (s->trx_get_packet_config_func(s, port, cfg) < 0) {
        fprintf(stderr, "TRX driver: can't get packet config for RF port %d\n", port);
        return -1;
    }
    if (cfg->max_pdu_size < 64) {
        fprintf(stderr, "TRX driver bad max_pdu_size: %d, should be at least 64\n",
                cfg->max_pdu_size);
        return -1;
    }
    return 0;
}

/* ---- Events ---- */

void
trx_poll_events(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    uint32_t flags = std::atomic_ref<uint32_t>(b->change_flags).exchange(0);
    if (b->ops_poll)
        b->ops_poll(s, b->ops_opaque);
    if (!b->event_cb)
        return;
    if (flags & TRX_CHANGE_TX_GAIN) {
        TrxHostEvent ev{};
        ev.kind = TRX_EVENT_TX_GAIN;
        b->event_cb(b->event_opaque, &ev);
    }
    if (flags & TRX_CHANGE_RX_GAIN) {
        TrxHostEvent ev{};
        ev.kind = TRX_EVENT_RX_GAIN;
        b->event_cb(b->event_opaque, &ev);
    }
}
