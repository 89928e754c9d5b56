// Private state of the RLC entity, shared by its transmit, receive and
// acknowledged-mode sources.
#pragma once

#include "l2/rlc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/list.h"

#include <stdint.h>

enum {
    RLC_BLOCK_SLOTS = 1024,
    RLC_SO_END = 0xffff, // "up to the end of the SDU / PDU"
};

// One transmitted PDU (LTE: the concatenated data; NR: the whole SDU).
struct RlcTxPdu {
    uint32_t sn;
    uint8_t *data;    // data field
    int data_len;     // bytes in data
    int data_cap;     // bytes allocated for data
    int pdu_len;      // data plus header and LIs as first built
    int sent;         // NR: bytes of the SDU handed out so far
    uint32_t *bounds; // LTE: SDU boundaries inside data, ascending
    int nb_bounds;
    int cap_bounds;
    RlcSduRef **sdus; // AM: SDU handles carried (one per piece)
    int nb_sdus;
    int cap_sdus;
};

struct RlcTxSlot {
    RlcTxPdu *pdu;
    int data_len;
    int nack_count;     // retransmission ranges queued for the SN
    int retx_count;     // RETX_COUNT, starts at -1
    uint8_t count_flag; // the next retransmission counts
};

struct RlcTxBlock {
    int count;
    RlcTxSlot slot[RLC_BLOCK_SLOTS];
};

struct RlcRxSeg {
    RlcRxSeg *next;
    uint8_t *data;
    int seg_start;    // SO of the first byte
    int data_len;     // bytes
    uint8_t last;     // ends the SDU (NR) or PDU (LTE)
    int nb_bounds;    // LTE: SDU boundaries inside data
    uint32_t *bounds; // offsets in data, ascending
};

struct RlcRxRec {
    ListHead link;  // delivery list (LTE)
    RlcRxSeg *segs; // ordered by seg_start, disjoint
    uint32_t sn;
    uint8_t poll; // deferred poll
    uint8_t fully_received;
    uint8_t no_gap; // contiguous from 0 to the last received byte
};

struct RlcRxBlock {
    int count;
    RlcRxRec *slot[RLC_BLOCK_SLOTS];
};

// Queued retransmission: [first_sn/so_start .. last_sn/so_end] (so_end inclusive).
struct RlcRetxRange {
    ListHead link;
    uint32_t first_sn;
    uint32_t last_sn;
    uint32_t so_start;
    uint32_t so_end;
    uint8_t so_counted; // 2 SO bytes of the current SN part are in the overhead
};

// SNs positively acknowledged and not yet processed: [first_sn, end_sn).
struct RlcAckRange {
    ListHead link;
    uint32_t first_sn;
    uint32_t end_sn;
};

// NR: SNs reassembled and delivered: [first_sn, end_sn).
struct RlcSnRange {
    ListHead link;
    uint32_t first_sn;
    uint32_t end_sn;
    uint8_t poll;
};

// Background step on the bearer set's work queue; detached by clearing s.
struct RlcWork {
    DeadlineItem item; // first: freed through lte_deadline_free_item()
    RlcEntity *s;
};

struct RlcEntity {
    RlcConfig config;

    uint32_t tx_mask, tx_win; // SN space - 1, window
    uint32_t rx_mask, rx_win;
    int tx_hdr, rx_hdr; // fixed header bytes

    RlcRxBlock **rx_blocks;
    int nb_rx_blocks;
    RlcRxBlock *rx_reserve;
    RlcTxBlock **tx_blocks;
    int nb_tx_blocks;
    RlcTxBlock *tx_reserve;

    // SDU being segmented
    bool cur_valid;
    RlcSduRef *cur_handle;
    const uint8_t *cur_data;
    int cur_len;
    int cur_off;
    RlcTxPdu *cur_pdu; // NR: record of the SDU (kept while incomplete)

    // transmit state
    uint32_t vt_us;       // LTE UM VT(US), NR UM TX_Next
    uint32_t tx_next_ack; // VT(A) / TX_Next_Ack
    uint32_t tx_next;     // VT(S) / TX_Next
    uint32_t poll_sn;
    int pdu_without_poll;
    int64_t byte_without_poll;
    int64_t nacked_pdus_bytes;
    int64_t retx_overhead;

    // receive state
    uint32_t rx_next;    // LTE AM VR(R), NR AM RX_Next, LTE UM VR(UR), NR UM RX_Next_Reassembly
    uint32_t rx_highest; // VR(H), RX_Next_Highest, VR(UH)
    uint32_t rx_ms;      // VR(MS), RX_Highest_Status
    uint32_t rx_trigger; // VR(X), RX_Next_Status_Trigger, VR(UX), RX_Timer_Trigger
    uint32_t um_lower;   // UM: lower edge of the window

    bool status_triggered;
    bool poll_expired;
    bool window_stalled;
    bool suspended;
    bool upper_has_data;
    int last_has_data, last_status;
    uint8_t drop_rate;

    Timer t_reassembly;
    Timer t_status_prohibit;
    Timer t_poll_retransmit;
    Timer t_rx_hold;

    ListHead retx_list;    // RlcRetxRange
    ListHead ack_list;     // RlcAckRange
    ListHead deliver_list; // RlcRxRec (LTE)
    ListHead range_list;   // RlcSnRange (NR)
    RlcSnRange *spare_range;

    // LTE reassembly
    bool sdu_in_progress;
    uint32_t exp_sn;
    int exp_so;
    uint8_t *rbuf;
    int rbuf_len;

    RlcWork *deliver_work;
    RlcWork *ack_work;

    uint64_t rx_nomem_drops;
    int rx_alloc_fail;
};

// ---- shared helpers (rlc.cpp) ----
int64_t rlc_now(const RlcEntity *s);
void rlc_log(const RlcEntity *s, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void rlc_notify(RlcEntity *s);
void *rlc_rx_alloc(RlcEntity *s, size_t size);

RlcTxSlot *rlc_tx_slot(RlcEntity *s, uint32_t sn);
RlcTxSlot *rlc_tx_slot_get(RlcEntity *s, uint32_t sn); // allocates the block; null: no memory
void rlc_tx_slot_filled(RlcEntity *s, uint32_t sn);    // counts a slot just given a PDU
void rlc_tx_slot_clear(RlcEntity *s, uint32_t sn);
RlcRxRec *rlc_rx_rec(const RlcEntity *s, uint32_t sn);
bool rlc_rx_rec_set(RlcEntity *s, uint32_t sn, RlcRxRec *rec); // false: no memory
void rlc_rx_rec_clear(RlcEntity *s, uint32_t sn);

void rlc_tx_pdu_free(RlcTxPdu *pdu);
void rlc_rx_rec_free(RlcRxRec *rec);

// ---- PDU formats (rlc_pdu.cpp) ----
RlcTxPdu *build_pdu_from_packets(RlcEntity *s, int buf_len_max);
RlcTxPdu *build_pdu_from_packet_nr(RlcEntity *s, int buf_len_max, int *so, int *len);
int build_pdu(RlcEntity *s, int *taken, uint8_t *dst, int dst_size, RlcTxPdu *pdu, int so,
              int last);
int build_pdu1(RlcEntity *s, uint8_t *dst, RlcTxPdu *pdu, int so, int data_len, int first_bound,
               int nb_bounds, bool segment);
int rlc_get_pdu_tm(RlcEntity *s, uint8_t *buf, int buf_len_max);

// ---- receive side (rlc_rx.cpp) ----
int rlc_rx_data(RlcEntity *s, const uint8_t *data, int len);
void rlc_reassembly_timer_cb(void *opaque, Timer *t);
void rlc_deliver_schedule(RlcEntity *s);
void rlc_deliver_flush_inline(RlcEntity *s);
bool rlc_rx_in_range(const RlcEntity *s, uint32_t sn, RlcSnRange **range);

// ---- acknowledged mode (rlc_am.cpp) ----
int rlc_get_pdu_am(RlcEntity *s, uint8_t *buf, int buf_len_max, int *new_data, int *poll);
void rlc_rx_status(RlcEntity *s, const uint8_t *data, int len);
void rlc_status_prohibit_cb(void *opaque, Timer *t);
void rlc_poll_retransmit_cb(void *opaque, Timer *t);
int rlc_status_size(RlcEntity *s);
void rlc_ack_flush(RlcEntity *s, bool process);
void rlc_poll_decision(RlcEntity *s, uint8_t *pdu, bool new_data, bool force, int *poll);

static inline uint32_t
rlc_tx_pos(const RlcEntity *s, uint32_t sn, uint32_t base)
{
    return (sn - base) & s->tx_mask;
}

static inline uint32_t
rlc_rx_pos(const RlcEntity *s, uint32_t sn, uint32_t base)
{
    return (sn - base) & s->rx_mask;
}

// MSB-first bit writer over a zeroed buffer.
struct RlcBitWriter {
    uint8_t *buf;
    int pos; // bits written
};

static inline void
rlc_put_bits(RlcBitWriter *w, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        if ((v >> i) & 1)
            w->buf[w->pos >> 3] |= (uint8_t)(0x80 >> (w->pos & 7));
        else
            w->buf[w->pos >> 3] &= (uint8_t) ~(0x80 >> (w->pos & 7));
        w->pos++;
    }
}

// MSB-first bit reader; reads past the end set the overrun flag and return 0.
struct RlcBitReader {
    const uint8_t *buf;
    int len_bits;
    int pos;
    bool overrun;
};

static inline uint32_t
rlc_get_bits(RlcBitReader *r, int n)
{
    uint32_t v = 0;
    if (r->pos + n > r->len_bits) {
        r->overrun = true;
        r->pos = r->len_bits;
        return 0;
    }
    for (int i = 0; i < n; i++, r->pos++)
        v = (v << 1) | ((r->buf[r->pos >> 3] >> (7 - (r->pos & 7))) & 1);
    return v;
}
