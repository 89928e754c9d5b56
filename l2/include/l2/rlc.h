/// RLC entity (LTE TS 36.322, NR TS 38.322): unacknowledged and acknowledged
/// mode, one logical channel of one radio bearer.
///
/// The entity sits between the bearer's PDCP entity and the MAC. It reaches
/// the layer above only through the up-call table RbOps of its configuration;
/// the MAC calls rlc_get_pdu() at scheduling time and rlc_rx_pdu() on
/// reception. Timers run on the bearer set's TimerWheel (milliseconds);
/// acknowledgement processing and delivery of reassembled SDUs run on the
/// bearer set's deadline work queue when one is given, inline otherwise.
///
/// Threading: every operation of one entity, its timers and its background
/// work run on the thread that owns the bearer set. Nothing is locked.
#pragma once

#include "common/deadline_queue.h"
#include "common/log.h"
#include "common/rnd.h"
#include "common/timer.h"
#include "libcutils/job.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Radio access technology of an entity.
enum {
    RLC_RAT_LTE = 0,
    RLC_RAT_NR = 1,
};

/// Mode of an entity. A direction with a sequence-number width of 0 is
/// transparent (TM): SDUs pass whole, without header.
enum {
    RLC_UM = 0,
    RLC_AM = 1,
};

/// The part of an upper-layer SDU record that the RLC entity maintains: the
/// number of transmitted PDUs (AM) still carrying a piece of the SDU. The upper
/// layer embeds it in its SDU record, sets it to 0 before handing the SDU out
/// and gets it back through the SDU-released up-call.
typedef struct RlcSduRef {
    int32_t seg_count; ///< PDUs carrying a piece of the SDU, not yet acknowledged
} RlcSduRef;

/// Next SDU from above. Required.
/// @param[out] handle the SDU's reference record (kept until released)
/// @param[out] data the SDU bytes (valid until released)
/// @return the SDU length in bytes; 0 when nothing waits
typedef int RbNextSduFn(void *opaque, RlcSduRef **handle, const uint8_t **data);
/// Whether the upper layer holds further SDUs. Required.
typedef bool RbHasDataFn(void *opaque);
/// The RLC no longer needs the SDU (UM: its last byte was sent; AM: every PDU
/// carrying it was acknowledged). Required.
typedef void RbSduReleasedFn(void *opaque, RlcSduRef *handle);
/// How an SDU reaches the upper layer (flags of RbDeliverSduFn).
enum {
    /// Delivered in the caller's thread: no work queue, or re-establishment
    /// (else from the background job or the NR receive path).
    RLC_DELIVER_INLINE = 1,
    /// Reassembled by a re-establishment from what was received before it.
    RLC_DELIVER_REEST = 2,
};
/// One reassembled SDU. The data is valid only during the call. Required.
/// @param[in] flags RLC_DELIVER_*
typedef void RbDeliverSduFn(void *opaque, const uint8_t *data, int len, int flags);
/// Bytes queued above, and their SDU count. Optional (0 when absent).
typedef int RbQueuedBytesFn(void *opaque, int *count);
/// An SN reached maxRetxThreshold retransmissions. Optional.
typedef void RbMaxRetxFn(void *opaque);
/// The entity's (has data, status pending) pair changed. Optional.
typedef void RbTxStateFn(void *opaque, int has_data, int status);
/// End of a batch of deliveries. Optional.
typedef void RbBatchEndFn(void *opaque);
/// SDU bytes were put into a new PDU. Optional.
/// @param[in] sdus SDUs touched; @param[in] bytes data bytes; @param[in] finished
///            whether the SDU being segmented was finished
typedef void RbTxNotifyFn(void *opaque, int sdus, int bytes, int finished);
/// Receive activity started (active 1) or ended (active 0, with the hold time
/// still left in ms when ended early). Optional.
typedef void RbRxActivityFn(void *opaque, int active, int remaining_ms);

/// The bearer's up-call table, with the bearer as opaque.
typedef struct RbOps {
    RbNextSduFn *next_sdu;         ///< Required
    RbHasDataFn *has_data;         ///< Required
    RbSduReleasedFn *sdu_released; ///< Required
    RbDeliverSduFn *deliver_sdu;   ///< Required
    RbQueuedBytesFn *queued_bytes; ///< Optional
    RbMaxRetxFn *max_retx;         ///< Optional
    RbTxStateFn *tx_state;         ///< Optional
    RbBatchEndFn *batch_end;       ///< Optional
    RbTxNotifyFn *tx_notify;       ///< Optional
    RbRxActivityFn *rx_activity;   ///< Optional
    int32_t rx_activity_hold_ms;   ///< receive-activity hold time, ms (a value)
} RbOps;

/// The entity's own log output (level: LOG_LEVEL_*).
typedef void RlcLogFn(void *opaque, int level, const char *format, va_list ap);

/// Configuration of an entity; rlc_init() copies it whole.
typedef struct RlcConfig {
    uint8_t rat;                         ///< RLC_RAT_LTE or RLC_RAT_NR
    uint8_t mode;                        ///< RLC_UM or RLC_AM
    uint16_t max_sdu_size;               ///< largest SDU reassembled, bytes
    uint8_t tx_sn_bits;                  ///< transmit SN width, bits (0: transparent)
    uint8_t rx_sn_bits;                  ///< receive SN width, bits (0: transparent)
    uint8_t tx_li_bits;                  ///< LTE transmit LI width: 11 or 15 (0: unused)
    uint8_t rx_li_bits;                  ///< LTE receive LI width: 11 or 15 (0: unused)
    uint8_t status_on_reordering_expiry; ///< LTE AM: t-Reordering expiry triggers a STATUS
    int32_t t_reassembly;                ///< t-Reordering (LTE) / t-Reassembly (NR), ms
    int32_t t_status_prohibit;           ///< ms, 0 = not used
    int32_t poll_pdu;                    ///< pollPDU, PDUs, 0 = infinity
    int32_t poll_byte;                   ///< pollByte, bytes, 0 = infinity
    int32_t max_retx_threshold;          ///< maxRetxThreshold, retransmissions
    int32_t t_poll_retransmit;           ///< ms
    RbOps ops;                           ///< up-calls
    void *opaque;                        ///< first argument of every up-call
    RlcLogFn *log;                       ///< the entity's messages; may be null
    void *log_opaque;                    ///< first argument of log
    TimerWheel *clock;                   ///< the bearer set's timer wheel (ms)
    LteDeadlineQueue *work_queue;        ///< background work; null: all inline
    RndState *rnd;                       ///< generator of the test drop rate; may be null
    DsuThreadPool *pool;                 ///< releases the entity; null: released at once
} RlcConfig;

typedef struct RlcEntity RlcEntity;

/// Creates an entity. Widths other than those of TS 36.322 / 38.322 (LTE UM
/// SN 0/5/10 with LI 0/11; LTE AM SN 10/16 with LI 11/15; NR UM SN 0/6/12;
/// NR AM SN 12/18) are programming errors and abort.
/// @return the entity, or null when memory is exhausted
RlcEntity *rlc_init(const RlcConfig *config);

/// Stops the timers, processes (flush) or drops the queued acknowledgements,
/// detaches background work, reports the end of receive activity and hands
/// the entity to the configured pool for release. The entity is unusable
/// afterwards.
void rlc_end(RlcEntity *s, bool flush_acks);

/// Builds at most one PDU into @p buf.
/// @param[out] new_data 1 when the PDU carries new data, else 0
/// @param[out] poll 1 when the PDU carries a poll, else 0
/// @return the PDU length, or -1 when nothing fits or nothing is pending
int rlc_get_pdu(RlcEntity *s, uint8_t *buf, int buf_len_max, int *new_data, int *poll);

/// Processes one received PDU.
/// @return 1 when a data PDU was stored or delivered, 0 for control PDUs and
///         anything dropped (duplicates, out of window, malformed, no memory)
int rlc_rx_pdu(RlcEntity *s, const uint8_t *data, int len);

/// Whether the entity itself has something to send.
/// @param[out] status 1 when a STATUS PDU is pending and may be sent
bool rlc_has_data(RlcEntity *s, int *status);

/// Bytes waiting for transmission (buffer-status reporting).
/// @param[in] with_headers add the RLC header bytes
/// @param[out] status_bytes size of the pending STATUS PDU, 0 when none
int rlc_get_buffer_size(RlcEntity *s, bool with_headers, int *status_bytes);

/// 1 when anything is pending in either direction, else 0.
int rlc_is_busy(RlcEntity *s);

/// Records whether the upper layer holds SDUs, then renotifies.
void rlc_set_upper_has_data(RlcEntity *s, int flag);

/// Suspends (1) or resumes (0) transmit-state notification.
void rlc_set_suspended(RlcEntity *s, int flag);

/// LTE: delivers what can still be reassembled, before the entity is ended
/// and re-created. NR: nothing.
void rlc_reestablish(RlcEntity *s);

/// LTE UM: restarts the transmit numbering at 0.
void rlc_reset_sn(RlcEntity *s);

/// Test drop rate of received PDUs, percent.
void rlc_set_drop_rate(RlcEntity *s, int percent);

/// Copies the up-call entries and the opaque pointer, except the
/// maximum-retransmissions entry.
void rlc_copy_ops(RlcConfig *target, const RlcConfig *source);

/// The entity's configuration copy (its up-calls may be replaced with
/// rlc_copy_ops()).
RlcConfig *rlc_get_config(RlcEntity *s);

/// Writes the header fields of one PDU into the calling thread's open log
/// message.
/// @param[in] dir 0 received (receive widths), 1 sent (transmit widths)
void rlc_log_pdu(RlcEntity *s, LogCtx *log, int dir, const uint8_t *data, int len);

/// Received PDUs dropped because memory was exhausted.
uint64_t rlc_get_rx_nomem_drops(const RlcEntity *s);

/// Fault injection for tests: the next @p count allocations of the receive
/// path fail as if memory were exhausted.
void rlc_set_rx_alloc_fail(RlcEntity *s, int count);

#ifdef __cplusplus
}
#endif
