/// Packet queues bounded in packets and bytes, and the lock-free FIFO of
/// 32-bit values.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One packet: the header, then the payload in the same allocation.
typedef struct PacketBuf {
    ListHead link; ///< place in a queue
    uint8_t *data; ///< the payload, just after this header
    int len;       ///< bytes of payload
    int capacity;  ///< bytes reserved for the payload
    /// Per-packet state owned by the queue's users (layer 2, network code).
    uint32_t user_flags;
    uint32_t user_sn;   ///< sequence number of the user's choice
    int64_t user_time;  ///< time stamp of the user's choice
    void *user_opaque;  ///< pointer of the user's choice
    uint64_t user_word; ///< value of the user's choice
} PacketBuf;

/// A FIFO of packets bounded in count and bytes. No lock: it belongs to one
/// thread or to its owner's lock.
typedef struct TxPacketQueue {
    ListHead link;  ///< packets, oldest first
    int count;      ///< packets queued
    int byte_count; ///< bytes queued
    int max_count;  ///< packet limit
    int max_bytes;  ///< byte limit
} TxPacketQueue;

/// An empty queue with the given limits.
void tx_packet_queue_init(TxPacketQueue *pq, int max_count, int max_bytes);
/// Appends a packet of @p len bytes, copied from @p src, or only reserved
/// (length 0) when @p src is null.
/// @return the packet, or null when a limit would be passed, @p len is
/// negative or memory is out (nothing changes then).
PacketBuf *tx_packet_add_buf(TxPacketQueue *pq, const void *src, int len);
/// tx_packet_add_buf(). @return 1, or 0 when the packet was refused.
int tx_packet_add(TxPacketQueue *pq, const void *src, int len);
/// Unlinks @p p, takes it off the counters and frees it.
void tx_packet_remove(TxPacketQueue *pq, PacketBuf *p);
/// The oldest packet, or null.
PacketBuf *tx_packet_first(TxPacketQueue *pq);
/// Frees every packet and empties the queue.
void tx_packet_queue_reset(TxPacketQueue *pq);
/// Frees every packet, leaving head and counters alone (queue going away).
void tx_packet_queue_free(TxPacketQueue *pq);

/// A lock-free ring of 32-bit values for any number of producers and one
/// consumer. It holds at most its slot count of values not yet taken.
typedef struct LteFifo {
    uint32_t read_index;  ///< next slot to read, the consumer's alone
    uint32_t write_index; ///< next slot to write (atomic fetch-and-add)
    int mask;             ///< slot count − 1 (a power of two)
    int empty;            ///< value of an empty slot; cannot be carried
    int32_t slots[];      ///< mask + 1 values
} LteFifo;

/// A FIFO of the smallest power of two of slots not below @p size (asserts
/// @p size > 0), every slot @p empty. @return the FIFO, or null when out of
/// memory.
LteFifo *lff_create(int size, int empty);
/// Pushes @p value (never @p empty). Any thread; never waits.
void lff_push(LteFifo *f, int value);
/// Takes the oldest value. @return 1 with it in *@p value, or 0 when its
/// producer has not finished storing it yet. Consumer thread only.
int lff_pop(LteFifo *f, int *value);
/// Frees the FIFO.
void lff_free(LteFifo *f);

#ifdef __cplusplus
}
#endif
