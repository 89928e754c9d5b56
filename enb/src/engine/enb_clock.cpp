// The cell clock (hyper-frame, SFN, subframe), the start-time alignment of
// the RF ports and their receive handlers, and the small helpers the
// schedulers and the statistics share.
#include "enb/engine/engine.h"

#include "common/cevent.h"
#include "common/log.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/cell_phy.h"
#include "enb/lte_cell/dl_sync.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "radio/lte_input.h"
#include "radio/trx.h"

#include <errno.h>
#include <string.h>
#include <time.h>

/* ---- Cell clock ---- */

// Floor division and the matching non-negative remainder.
static int64_t
floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0)))
        q--;
    return q;
}

static int64_t
floor_mod(int64_t a, int64_t b)
{
    return a - floor_div(a, b) * b;
}

void
tti_add(int *hfn, int *sfn, int *sf, int n)
{
    int64_t v = *sf + 10 * (int64_t)*sfn + (int64_t)n;
    if (hfn)
        v += 10 * 1024 * (int64_t)*hfn;
    *sf = (int)floor_mod(v, 10);
    v = floor_div(v, 10);
    *sfn = (int)floor_mod(v, 1024);
    if (hfn)
        *hfn = (int)floor_mod(floor_div(v, 1024), 1024);
}

int
rf_port_subframe_offset(const RfPort *port)
{
    if (!port || port->latency <= 0)
        return 0;
    return (port->latency - 1) >> port->dl_mu;
}

void
cell_set_tti(LteCell *cell, int hfn, int sfn, int sf)
{
    const int n = cell->cell_common.subframe_offset +
                  rf_port_subframe_offset(cell->cell_common.rf_port);
    tti_add(&hfn, &sfn, &sf, n);
    cell->clk.hfn = hfn;
    cell->clk.sfn = sfn;
    cell->clk.sf = sf;
    cell->clk.dl_count = 0;
    cell->clk.rx_tti_valid = 0;
}

void
enb_ports_start_wait(EnbCtx *enb, RfPort *port, const int32_t *arrived)
{
    while (*arrived < enb->rf_port_count && !__atomic_load_n(&port->stop, __ATOMIC_ACQUIRE)) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&enb->start_cond, &enb->start_mutex, &until);
    }
}

void
enb_set_cell_times(EnbCtx *enb, int hfn, int sfn, int sf)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *cell = enb->lte_cells[i];
        const int t = 10 * sfn + sf;
        if (cell->ul_demod)
            lte_ul_demod_set_subframe(cell->ul_demod, (t / 10) % 1024, t % 10);
        // The demodulator receives its first subframe without a work list
        // and takes this one, empty, for the next.
        LteUlRing *r = cell->cell_common.ul_ring;
        if (r) {
            LteUlSubframeData *sd = &r->work[((t + 1) % 10240) % LTE_UL_WORK_LISTS];
            lte_ul_work_list_reset(sd);
            lte_ul_ring_put(r, sd);
        }
        // A cell synchronising on a donor starts searching: the receiver's
        // first sample is the first of this subframe.
        if (cell->dl_sync)
            dl_sync_start(cell->dl_sync, (t / 10) % 1024, t % 10, 0);
    }
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        nb_cell_set_time(list_entry(p, NbCell, cell_common.kind_link), hfn, sfn, sf);
    for (int i = 0; i < enb->lte_cell_count; i++)
        cell_set_tti(enb->lte_cells[i], hfn, sfn, sf);
}

/* ---- RF port start ---- */

static int64_t
realtime_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum {
    ENB_TIME_REF_RF_FRONTEND = 1,
    ENB_HYPER_PERIOD_MS = 10485760, ///< 1024 hyper-frames of 1024 frames
};

void
rf_port_align_start(EnbCtx *enb, RfPort *port, int64_t timestamp)
{
    const int64_t spms = port->sample_rate / 1000;
    pthread_mutex_lock(&enb->start_mutex);
    if (!enb->time_origin_set) {
        // The time scale of the frame numbers: the radio's own clock, or
        // the system clock at which the radio's timestamp 0 lay.
        if (enb->internal_time_ref == ENB_TIME_REF_RF_FRONTEND)
            enb->time_origin_ms = enb->rf_frontend_time_offset;
        else
            enb->time_origin_ms = realtime_ms() - floor_div(timestamp, spms);
        enb->time_origin_set = 1;
    }
    const int64_t port_start = floor_div(timestamp, spms) + enb->time_origin_ms;
    port->start_time_ms = port_start;
    const int first = enb->started_ports == 0;
    enb->started_ports++;
    if (port_start > enb->start_time_ms || first)
        enb->start_time_ms = port_start;
    if (enb->port_jobs && enb->started_ports < enb->rf_port_count) {
        enb_ports_start_wait(enb, port, &enb->started_ports);
    } else {
        pthread_cond_broadcast(&enb->start_cond);
        if (enb->port_jobs || first) {
            const int64_t t = floor_mod(enb->start_time_ms - enb->frame_epoch, ENB_HYPER_PERIOD_MS);
            enb_set_cell_times(enb, (int)(t / 10240), (int)((t / 10) % 1024), (int)(t % 10));
        }
    }
    const int64_t bs_start = enb->start_time_ms;
    pthread_mutex_unlock(&enb->start_mutex);

    const int64_t skip = (bs_start - port_start) * spms;
    const int64_t delay_ms = skip * 1000 / port->sample_rate;
    const int tolerance = enb->trx ? trx_get_discontinuity_threshold(enb->trx) : 0;
    if (delay_ms > tolerance && enb->log && enb->log->level[LOG_LAYER_TRX] >= LOG_LEVEL_WARN) {
        lte_log_start(enb->log, LOG_LAYER_TRX, LOG_LEVEL_WARN);
        lte_log_printf(enb->log,
                       "Your RF frontends are not synchronized (rf_port=%d delay=%ldms).\n"
                       "If you use Tervalink SDR, please check synchronization cables\n",
                       port->index, (long)delay_ms);
        lte_log_stop(enb->log);
    }
    port->sample_skip = (int32_t)skip;
    port->first_rx_time = timestamp + skip;
    port->tx_time = port->first_rx_time + port->tx_sample_offset + enb->tx_time_offset;
    port->tx_count = 0;
    port->last_rx_ts = port->first_rx_time;
    __atomic_store_n(&port->started, 1, __ATOMIC_RELEASE);
}

/* ---- RF port receive handlers ---- */

enum {
    RF_PORT_MAX_RX_CHANNELS = 16,
};

// Pushes @p n samples from offset @p off of the port's buffers to its
// receive stream.
static void
rf_port_push(RfPort *port, int off, int n)
{
    if (n <= 0 || !port->input)
        return;
    const CFloat *bufs[RF_PORT_MAX_RX_CHANNELS];
    const int nch = port->rx_buf_count < RF_PORT_MAX_RX_CHANNELS ? port->rx_buf_count
                                                                 : RF_PORT_MAX_RX_CHANNELS;
    for (int i = 0; i < nch; i++)
        bufs[i] = port->rx_bufs[i] + off;
    // A cell synchronising on a donor listens to the same samples.
    if (port->dl_sync)
        dl_sync_feed_samples(port->dl_sync, bufs, nch, n);
    lte_input_push_samples(port->input, bufs, n);
    nr_cell_dl_sync_feed(port, bufs, n);
}

void
rf_port_rx_handler(RfPort *port)
{
    EnbCtx *enb = port->enb;
    if (!port->rx_bufs || port->rx_buf_len <= 0)
        return;
    int64_t ts = 0;
    TrxReadMeta meta = {};
    int n = trx_read(enb->trx, &ts, reinterpret_cast<void **>(port->rx_bufs), port->rx_buf_len,
                     port->index, &meta);
    if (n <= 0)
        return;
    ts += port->rx_ts_offset;
    int off = 0;
    if (!__atomic_load_n(&port->started, __ATOMIC_ACQUIRE)) {
        // Drop up to the next whole millisecond of the radio's time.
        const int64_t spms = port->sample_rate / 1000;
        const int64_t boundary = floor_div(ts + spms - 1, spms) * spms;
        if (ts + n <= boundary)
            return;
        off = (int)(boundary - ts);
        rf_port_align_start(enb, port, boundary);
    }
    // What lies before the common start is not received.
    if (port->sample_skip > 0) {
        const int k = port->sample_skip < n - off ? port->sample_skip : n - off;
        port->sample_skip -= k;
        off += k;
    }
    rf_port_push(port, off, n - off);
}

void
rf_port_rx_timestamp_handler(RfPort *port)
{
    EnbCtx *enb = port->enb;
    int64_t ts = 0;
    if (trx_read_timestamp(enb->trx, &ts, port->index) < 0)
        return;
    ts += port->rx_ts_offset;
    if (!__atomic_load_n(&port->started, __ATOMIC_ACQUIRE)) {
        const int64_t spms = port->sample_rate / 1000;
        if (!port->align_pending) {
            port->align_ts = floor_div(ts + spms - 1, spms) * spms;
            port->align_pending = 1;
        }
        if (ts < port->align_ts)
            return;
        rf_port_align_start(enb, port, port->align_ts);
    }
    if (ts > port->last_rx_ts && port->input) {
        const int64_t n = ts - port->last_rx_ts;
        lte_input_push_samples(port->input, nullptr, (int)n);
        port->last_rx_ts = ts;
    }
}

void
rf_port_set_handler(RfPort *port)
{
    switch (port->handler_kind) {
    case RF_PORT_HANDLER_RX:
        port->handler = rf_port_rx_handler;
        break;
    case RF_PORT_HANDLER_RX_TIMESTAMP:
        port->handler = rf_port_rx_timestamp_handler;
        break;
    case RF_PORT_HANDLER_S72:
        port->handler = rf_port_s72_rx_handler;
        break;
    default:
        port->handler = nullptr;
        break;
    }
}

/* ---- Helpers ---- */

int
lte_bandwidth_to_index(int n_rb)
{
    switch (n_rb) {
    case 6:
        return 0;
    case 15:
        return 1;
    case 25:
        return 2;
    case 50:
        return 3;
    case 75:
        return 4;
    case 100:
        return 5;
    default:
        return -1;
    }
}

static int
pbch_antenna_index(int n)
{
    switch (n) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    default:
        tvk_assert_fail("n_antenna_pbch == 1 || n_antenna_pbch == 2 || n_antenna_pbch == 4",
                        __FILE__, __LINE__, __func__);
    }
}

int
cell_pbch_antenna_index(const LteCell *cell)
{
    return pbch_antenna_index(cell->dl_mod_cfg.n_antenna_pbch);
}

int
lte_pusch_cqi_bits_params(int n, int l, int n_ant, int mode, int flag, int rank)
{
    const int p = n_ant == 4 ? 4 : 1;
    switch (mode) {
    case 0: // mode 1-2
        if (rank <= 1)
            return n_ant == 2 ? 4 + 2 * n : 4 + n * p;
        return 8 + n * p;
    case 1: // mode 2-0
        return flag ? 7 : l + 6;
    case 2: // mode 2-2
        if (rank <= 1)
            return n_ant == 2 ? l + 10 : l + 2 * p + 6;
        return l + 2 * p + 12;
    case 3: // mode 3-0
        return 2 * n + 4;
    case 4: // mode 3-1
        if (rank <= 1)
            return n_ant == 2 ? 2 * n + 6 : p + 2 * n + 4;
        return p + 4 * n + 8;
    default:
        tvk_assert_fail("mode >= 0 && mode <= 4", __FILE__, __LINE__, __func__);
    }
}

// Subbands and subband-label bits of aperiodic reports (TS 36.213 7.2.1):
// higher-layer configured subbands of size k (Table 7.2.1-3) give
// N = ceil(N_RB / k); UE-selected subbands of size k' with M of them
// (Table 7.2.1-5) give L = ceil(log2(C(ceil(N_RB / k'), M))). Bandwidths of
// 6 and 7 RBs have no subbands (N = 1, L = 0).
void
cell_cqi_subbands(int n_rb, int *n_sub, int *label_bits)
{
    int k, k_ue, m;
    if (n_rb <= 7) {
        *n_sub = 1;
        *label_bits = 0;
        return;
    }
    if (n_rb <= 10) {
        k = 4;
        k_ue = 2;
        m = 1;
    } else if (n_rb <= 26) {
        k = 4;
        k_ue = 2;
        m = 3;
    } else if (n_rb <= 63) {
        k = 6;
        k_ue = 3;
        m = 5;
    } else {
        k = 8;
        k_ue = 4;
        m = 6;
    }
    *n_sub = (n_rb + k - 1) / k;
    const int n_ue = (n_rb + k_ue - 1) / k_ue;
    uint64_t c = 1;
    for (int i = 0; i < m; i++)
        c = c * (uint64_t)(n_ue - i) / (uint64_t)(i + 1);
    int l = 0;
    while ((UINT64_C(1) << l) < c)
        l++;
    *label_bits = l;
}

int
lte_pusch_cqi_bits(const LteCell *cell, int mode, int flag, int rank)
{
    int n = 0, l = 0;
    cell_cqi_subbands(cell->dl_mod_cfg.n_rb_dl, &n, &l);
    return lte_pusch_cqi_bits_params(n, l, cell->dl_mod_cfg.n_antenna_pbch, mode, flag, rank);
}

static int
bitmap_find_prev(const uint64_t *bm, int pos, bool want_set)
{
    if (pos < 0)
        return -1;
    int w = pos >> 6;
    const int b = pos & 63;
    uint64_t x = want_set ? bm[w] : ~bm[w];
    if (b != 63)
        x &= (UINT64_C(1) << (b + 1)) - 1;
    for (;;) {
        if (x)
            return (w << 6) + 63 - __builtin_clzll(x);
        if (--w < 0)
            return -1;
        x = want_set ? bm[w] : ~bm[w];
    }
}

int
bitmap_find_prev_clear(const uint64_t *bitmap, int pos)
{
    return bitmap_find_prev(bitmap, pos, false);
}

int
bitmap_find_prev_set(const uint64_t *bitmap, int pos)
{
    return bitmap_find_prev(bitmap, pos, true);
}

int
ue_check_ta_report(UECommon *ue, int report, const CellCommon *cell)
{
    // The expected range of a satellite cell: a round trip of at least the
    // smallest and below the configured scheduling offset (ms).
    const NtnCell *ntn = cell ? cell->ntn : nullptr;
    if (!ntn)
        return report;
    const int lo = ntn->k_offset_min, hi = ntn->k_offset - 1;
    if (hi < lo || (report >= lo && report <= hi))
        return report;
    if (ue)
        ue_mac_log(ue, LOG_LEVEL_WARN, cell,
                   "UE TA Report is expected to be in range [%d;%d] (reported %d), clamp it\n",
                   lo, hi, report);
    return report < lo ? lo : hi;
}

void
stats_diff(EnbStatsCounters *old, const EnbStatsCounters *now)
{
    for (int i = 0; i < 2; i++)
        old->v64[i] = now->v64[i] - old->v64[i];
    for (int i = 0; i < 6; i++)
        old->v32[i] = (int32_t)((uint32_t)now->v32[i] - (uint32_t)old->v32[i]);
}

void
enb_sum_cell_counters(EnbCtx *enb, uint32_t total[4])
{
    static const int lte_events[4] = {CEV_PRACH, CEV_RRC_CONNECTION_REQUEST,
                                      CEV_RRC_CONNECTION_REESTABLISHMENT_REQUEST, CEV_RRC_PAGING};
    memset(total, 0, sizeof(uint32_t) * 4);
    // NB-IoT and NR cells do not exist in this version.
    for (int i = 0; i < enb->lte_cell_count; i++) {
        const CEventCounters *c = &enb->lte_cells[i]->cell_common.counters;
        for (int k = 0; k < 4; k++)
            total[k] += cevent_get(c, lte_events[k]);
    }
}

void
counter_wrap_cb(EnbWrapCounter *counter)
{
    if (++counter->value >= counter->limit)
        counter->value = 0;
}
