// Host-private records of the radio operator surface: IQ dumps, statistics
// and the hooks through which the console and remote-API layer joins the
// host. Included by host/trx_host.h.
#pragma once

#include "radio/driver/trx_driver.h"
#include "razovi/sigutil.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

struct DsuThread;
struct TrxHostBlock;
struct TrxPortState;

/// Dump record states.
enum {
    TRX_DUMP_IDLE = 0,
    TRX_DUMP_ARMED = 1,
    TRX_DUMP_RUNNING = 2,
};

/// Header modes of the dump files.
enum {
    TRX_DUMP_RAW = 0,        ///< samples appended
    TRX_DUMP_HEADERS = 1,    ///< int64 timestamp, int32 count before each block
    TRX_DUMP_POSITIONED = 2, ///< each block at (timestamp - start) * 8
};

/// What one direction of one port dumps (TX or RX record of a port).
struct TrxDumpRecord {
    int32_t armed;         ///< taking part in the current dump
    int32_t done;          ///< the end timestamp was reached
    int64_t to_dump;       ///< samples to dump
    int64_t to_dump_1ms;   ///< samples to dump plus one millisecond
    int64_t queued;        ///< samples queued (atomic)
    int64_t start_ts;      ///< INT64_MAX: not yet known
    FILE **files;          ///< one per channel of the direction, null when unselected
    char **names;          ///< file names, same indexing
    int32_t channel_count; ///< channels of the port direction
    int32_t header_mode;   ///< TRX_DUMP_*
    int32_t state;         ///< TRX_DUMP_IDLE/ARMED/RUNNING (atomic)
    int64_t end_ts;        ///< INT64_MAX until known (atomic)
    int64_t overflow;      ///< samples lost on a full ring (atomic)
};

/// The IQ-dump state of the host.
struct TrxIqDump {
    int32_t active;           ///< a dump is running
    struct DsuThread *thread; ///< "IQDump"
    int32_t rx_header;        ///< header mode of RX records
    int32_t tx_header;        ///< header mode of TX records
    uint32_t port_mask;       ///< 0: all ports
    uint8_t *ring;            ///< ring buffer (ring_size + slack bytes)
    int64_t ring_size;        ///< bytes, a multiple of 8
    pthread_mutex_t lock;     ///< reservations in the ring
    int32_t lock_init;
    int64_t wpos;        ///< write position
    int64_t free_bytes;  ///< atomic
    int32_t finished;    ///< the thread drained everything (atomic)
    int32_t stop;        ///< the thread must end at once (atomic)
    int64_t dump_utc_ms; ///< wall-clock start, ms since the epoch
    void *request;       ///< the waiting remote request of the operator layer
    int32_t replied;     ///< the operator layer completed the request
};

/// Operator-layer hooks of the host (set by the console and remote-API
/// registration; null when nothing registered).
typedef void TrxOpsPollFn(TrxDriverState *s, void *opaque);

/// Settings of the console radio trace.
struct TrxTraceSettings {
    uint32_t flags;       ///< TRX_STATS_* kinds
    uint32_t port_mask;   ///< ports shown
    int32_t lines_left;   ///< lines until the next header
    int64_t ref_cpu_us;   ///< process CPU time at the previous line
    int64_t ref_wall_us;  ///< wall clock at the previous line
    TrxPrintfFn *printer; ///< line printer
    void *printer_opaque;
    int64_t last_snapshot_us; ///< time of the last statistics snapshot
};

/* ---- Sample-path taps (radio threads) ---- */

/// Power statistics of @p n samples per channel of one direction of @p p
/// (statistics lock held). @p tx: TX channels, else RX channels; @p ts the
/// timestamp of the first sample (RX windows), ignored for TX.
void trx_stats_channels(struct TrxPortState *p, int tx, const void *const *samples, int n,
                        int64_t ts);
/// Copies one block into the dump ring when the record is dumping.
void trx_iq_dump_queue(struct TrxHostBlock *b, TrxDumpRecord *r, const void *const *samples,
                       int count, uint32_t flags, int64_t timestamp);

/* ---- Life cycle (main thread) ---- */

/// Frees the statistics arrays and closes any dump of a port.
void trx_ops_port_free(struct TrxPortState *p);
/// Stops a running dump and frees the dump state (before the ports go).
void trx_iq_dump_end(TrxDriverState *s);
