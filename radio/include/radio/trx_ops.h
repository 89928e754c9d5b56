/// The radio operator surface of the radio-driver host: the RF information
/// text, IQ dumps of chosen channels to files, and the radio statistics
/// (console trace lines and remote-API objects). The console commands and
/// remote-API messages that use them are in "radio_ops/trx_cmd.h".
#pragma once

#include "common/json.h"
#include "radio/trx.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- RF information ---- */

/// Prints the RF information: API version, per channel gain and frequency,
/// driver counters, multi-thread support, RX timing-advance offset and the
/// driver's text (null: none).
void trx_rf_info_print(TrxPrintfFn *pr, void *opaque, TrxDriverState *s, const char *driver_text);
/// The driver's information text (trx_dump_info_func), newly allocated
/// (tvk_free), or null when the driver has none or wrote nothing.
char *trx_rf_info_collect(TrxDriverState *s);

/* ---- IQ dump ---- */

enum {
    TRX_IQ_DUMP_DURATION_MAX = 30000, ///< ms
    TRX_IQ_DUMP_RING_MS = 500,        ///< ms of samples the ring holds per port direction
    TRX_IQ_DUMP_NAME_MAX = 4096,      ///< bytes of one formatted file name
};
/// Largest ring, bytes (a multiple of 8, so that entries stay aligned).
#define TRX_IQ_DUMP_RING_MAX 3221225464LL

/// A dump request (the members of the remote-API message "trx_iq_dump").
typedef struct TrxIqDumpParams {
    int32_t duration_ms;        ///< 1 .. 30000
    const char *rx_filename;    ///< template of RX files, or null
    const char *tx_filename;    ///< template of TX files, or null
    int32_t rx_header;          ///< 1: block headers in RX files
    int32_t tx_header;          ///< 1: block headers in TX files
    const uint8_t *rx_channels; ///< per global RX channel, non-zero = dump; null: all
    const uint8_t *tx_channels; ///< per global TX channel; null: all
    uint32_t port_mask;         ///< 0: all ports
} TrxIqDumpParams;

/// Checks a file-name template: "%%" is a literal, "%<digits>d" the one
/// optional channel conversion. @return 0, or -1 for anything else.
int trx_iq_dump_check_template(const char *tmpl);
/// The template formatted with @p channel, allocated to its computed size
/// (tvk_free). @return null for a bad template or a name longer than
/// TRX_IQ_DUMP_NAME_MAX.
char *trx_iq_dump_file_name(const char *tmpl, int channel);

/// Prepares the records, allocates the ring and starts the "IQDump" thread.
/// @param[out] err error text on failure ("IQ dump pending", "no filename
/// set", "Bad filename %s", "Can't open %s: %s", "No dump started", "Not
/// enough memory", "internal error")
/// @return 0, or -1. After a failure, trx_iq_dump_release() closes what the
/// request opened.
int trx_iq_dump_start(TrxDriverState *s, const TrxIqDumpParams *p, char *err, size_t err_size);
/// 1 while a dump is active (started and not yet released).
int trx_iq_dump_active(TrxDriverState *s);
/// 1 once the thread has written everything of an active dump.
int trx_iq_dump_finished(TrxDriverState *s);
/// Wall-clock time of the start, ms since the epoch.
int64_t trx_iq_dump_utc(TrxDriverState *s);
/// The completed dump's "rf_ports" array (asks the engine for the time of
/// each port through the kind-2 host event). Main thread.
JSONValue *trx_iq_dump_result(TrxDriverState *s);
/// Stops the records, waits for the thread, brings the files of completed
/// records to their full length, closes everything and frees the ring.
void trx_iq_dump_release(TrxDriverState *s);
/// The operator layer's mark of the request that owns the dump.
void trx_iq_dump_set_request(TrxDriverState *s, void *request);
void *trx_iq_dump_get_request(TrxDriverState *s);

/* ---- Statistics ---- */

/// Statistics kinds.
enum {
    TRX_STATS_TIMING = 1,  ///< CPU time, throughput, TX/RX margin ("rf", "cpu")
    TRX_STATS_SAMPLES = 2, ///< per-channel RMS, peak, saturation ("samples", "spl")
};

typedef struct TrxStatsSubscriber TrxStatsSubscriber;

/// Parsed console trace options.
typedef struct TrxTraceOptions {
    uint32_t flags;     ///< TRX_STATS_*
    uint32_t port_mask; ///< ports shown
    int32_t dbm;        ///< sample levels in dBm
} TrxTraceOptions;

/// Resets every port's statistics and adds one user of each kind in
/// @p flags to each port in @p port_mask. @return 1, or 0 when flags or
/// mask is 0.
int trx_stats_enable(TrxDriverState *s, uint32_t flags, uint32_t port_mask);
void trx_stats_disable(TrxDriverState *s, uint32_t flags, uint32_t port_mask);
/// Measurement windows of the RX sample statistics of @p port (period 0:
/// every sample). Positions (t - origin) mod period in [0, end1) and
/// [start2', start2' + length2) are measured.
void trx_set_rx_stats_windows(TrxDriverState *s, int port, uint32_t period, uint32_t origin,
                              uint32_t end1, uint32_t start2, int32_t length2);

/// Starts the console trace with @p printer for its lines.
void trx_trace_start(TrxDriverState *s, uint32_t flags, uint32_t port_mask, TrxPrintfFn *printer,
                     void *opaque);
void trx_trace_stop(TrxDriverState *s);
/// One trace line (with the header when due).
void trx_trace_print(TrxDriverState *s, int dbm);
/// Option words "cpu" and "spl" at argv[*pos]. @return 1 with *pos past the
/// consumed words, or 0.
int trx_trace_parse_cpu(TrxTraceOptions *o, int *pos, int argc, char **argv);
int trx_trace_parse_spl(TrxTraceOptions *o, int *pos, int argc, char **argv);

/// The optional booleans "samples" and "rf" of a statistics request.
/// @return 0, or -1 with the error recorded on the request.
int trx_stats_parse_options(const JSONValue *req, uint32_t *flags);
/// Creates, updates or (flags 0) frees the subscriber in @p slot.
void trx_stats_sub_update(TrxDriverState *s, TrxStatsSubscriber **slot, uint32_t flags);
void trx_stats_sub_release(TrxStatsSubscriber *sub);
/// Adds "rf" and "samples" objects to @p reply.
void trx_stats_to_json(TrxDriverState *s, TrxStatsSubscriber *sub, JSONValue *reply);
/// Adds "rx_channels" and "tx_channels" to @p obj.
void trx_channels_to_json(TrxDriverState *s, JSONValue *obj);

#ifdef __cplusplus
}
#endif
