// Host-private records of the radio-driver host.
#pragma once

#include "ops/trx_ops_priv.h"

#include "common/log.h"
#include "libcutils/assert.h"
#include "radio/trx.h"

#include <atomic>
#include <pthread.h>
#include <stdint.h>

/// Statistics of one port (guarded by the port's statistics mutex).
struct TrxStatsBlock {
    int64_t tx_samples;   ///< samples written
    int64_t rx_samples;   ///< samples read
    int64_t tx_cpu_us;    ///< thread CPU time spent in write calls, µs
    int64_t rx_cpu_us;    ///< thread CPU time spent in read calls, µs
    int64_t last_read_us; ///< monotonic time of the last read, µs
    int32_t timing;       ///< timing statistics on
    int32_t samples;      ///< sample statistics on
    double txrx_min;      ///< TX/RX difference, ms
    double txrx_max;
    double txrx_sum;
    double txrx_sum2;
    int64_t txrx_count;
    double intv_min; ///< read-timestamp intervals, µs
    double intv_max;
    double intv_sum;
    double intv_sum2;
    int64_t intv_count;
    // Operator statistics (ops/trx_stats.cpp).
    PowerStats *tx_pwr;  ///< per global TX channel, null until first enabled
    PowerStats *rx_pwr;  ///< per global RX channel
    uint32_t win_period; ///< RX measurement windows: period in samples, 0 none
    uint32_t win_origin;
    uint32_t win_end1;
    uint32_t win_start2;
    uint32_t win_end2;
};

/// The TX power meter of one port (guarded by its mutex).
struct TrxPowerMeter {
    int32_t enabled;
    pthread_mutex_t lock;
    int64_t samples;     ///< samples counted since the last read
    double *energy;      ///< per TX channel of the port, since the last read
    double *win_energy;  ///< per TX channel, current peak window
    float peak;          ///< dB, -200 after a read
    int64_t win_samples; ///< samples in the current window
    int64_t win_len;     ///< window length, samples
};

struct TrxPortState {
    uint32_t sample_rate;     ///< Hz
    int32_t index;            ///< port index
    int32_t tx_count;         ///< TX channels
    int32_t tx_first;         ///< first global TX channel
    int32_t rx_count;         ///< RX channels
    int32_t rx_first;         ///< first global RX channel
    int64_t rx_next_ts;       ///< next expected RX timestamp, samples
    int32_t read_errors;      ///< consecutive read errors
    int32_t disc_threshold;   ///< discontinuity threshold, samples
    int32_t zeros_left;       ///< zero samples still to deliver
    int32_t rx_ts_offset;     ///< RX timestamp offset, samples
    int32_t first_read_seen;  ///< 1 after the first read
    double tx_power_offset;   ///< dB
    double max_tx_gain;       ///< dB (100000: no cap)
    uint64_t tx_counters;     ///< low 32 bits underflows, high 32 bits writes (atomic)
    uint64_t rx_counters;     ///< low 32 bits overflows, high 32 bits reads (atomic)
    int64_t next_report_ms;   ///< time of the next overflow report, ms
    int64_t last_read_cpu_us; ///< process CPU time at the last read, µs
    TrxStatsBlock stats;      ///< statistics
    pthread_mutex_t stats_lock;
    int32_t stats_enabled; ///< statistics on
    TrxPowerMeter meter;   ///< TX power meter
    uint8_t caps_known;    ///< capability cache filled
    uint8_t caps_rx;       ///< RX multi-thread capable
    uint8_t caps_tx;       ///< TX multi-thread capable
    TrxDumpRecord dump_tx; ///< IQ dump of the TX side
    TrxDumpRecord dump_rx; ///< IQ dump of the RX side
};

struct TrxHostBlock {
    int32_t tx_count; ///< TX channels
    int32_t rx_count; ///< RX channels
    TrxPortState *ports;
    int32_t port_count;
    int32_t *tx_port;     ///< TX channel -> port
    int32_t *rx_port;     ///< RX channel -> port
    pthread_mutex_t lock; ///< gains, powers, the stop call
    int32_t lock_init;    ///< lock initialised
    double *rx_gain;      ///< dB
    double *tx_gain;      ///< dB
    double *abs_tx_power; ///< dBm, -1000 unset
    int64_t *tx_freq;     ///< Hz
    int64_t *rx_freq;     ///< Hz
    int32_t disc_threshold_ms;
    double rx_ta_offset; ///< units of 1/1.92 MHz
    LogCtx *log;
    TrxHostEventFn *event_cb;
    void *event_opaque;
    uint32_t change_flags;         ///< TRX_CHANGE_* (atomic)
    int32_t fatal_reports;         ///< fatal timing reports so far (atomic)
    uint32_t tx_underflows;        ///< since the last statistics line (atomic)
    uint32_t rx_overflows;         ///< since the last statistics line (atomic)
    TrxStartParams *kept_params;   ///< start parameters kept for trx_start()
    struct DsuThread *info_thread; ///< the driver-information logger, joined at end
    // Operator surface (radio/src/ops).
    TrxIqDump iq;                       ///< IQ dump
    TrxTraceSettings trace;             ///< console radio trace
    TrxOpsPollFn *ops_poll;             ///< run by trx_poll_events(), or null
    void *ops_opaque;                   ///< its argument
    TrxHostEventOpenFn *ops_event_open; ///< the "trx" event of the remote API, or null
};

static inline TrxHostBlock *
trx_host(TrxDriverState *s)
{
    return static_cast<TrxHostBlock *>(s->host_block);
}

/// Prints on standard error with the time stamp, flushes and ends the
/// process with _exit(status): callers may run on radio threads.
[[noreturn]] void trx_fatal(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Serialises fatal timing reports: the first caller goes on at once, later
/// ones sleep one second first.
void trx_fatal_gate(TrxHostBlock *b);
/// One message on the TRX layer when its level allows it.
void trx_log(TrxHostBlock *b, int level, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
/// The power meter's part of a write.
void trx_power_meter_write(TrxDriverState *s, TrxPortState *p, const void **samples, int count,
                           uint32_t flags);
void trx_ports_free(TrxHostBlock *b);

template <typename T>
static inline T
trx_atomic_load(T *p)
{
    return std::atomic_ref<T>(*p).load();
}
