/// PDCP entity of LTE (TS 36.323) and NR (TS 38.323), base-station or UE side.
///
/// One entity serves one radio bearer of one UE, or both legs of a split
/// bearer. SDUs are queued in a byte-bounded FIFO (pdcp_tx_sdu) and RLC pulls
/// one PDU at a time (pdcp_build_pdu): numbering, ROHC, integrity and
/// ciphering. Received PDUs (pdcp_rx_rlc_sdu) are checked, deciphered,
/// reordered, decompressed and handed to the deliver callback.
///
/// Threads: the transmit side, timers and configuration calls run on the
/// thread that owns the bearer's RLC and timer wheel. In asynchronous mode
/// the receive processing runs as jobs on a thread pool and notifications as
/// tasks of a task scheduler; the entity's mutex guards the receive state
/// and the entity is reference counted.
///
/// Packets: every packet handed to or from an entity is a PacketBuf from
/// pdcp_packet_new() (a PdcpPacket, whose header holds PDCP's per-packet
/// fields); its owner frees it with pdcp_packet_free().
#pragma once

#include "common/log.h"
#include "common/rnd.h"
#include "common/task_sched.h"
#include "common/timer.h"
#include "l2/crypto.h"
#include "l2/pdcp_hook.h"
#include "libcutils/fifo.h"
#include "libcutils/job.h"
#include "libcutils/list.h"
#include "librohc/rohc.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PDCP_RAT_LTE = 0,
    PDCP_RAT_NR = 1,
};

enum {
    PDCP_MODE_SRB = 0,
    PDCP_MODE_DRB_RLC_AM = 1,
    PDCP_MODE_DRB_RLC_UM = 2,
    PDCP_MODE_MRB = 3, ///< NR only, one direction
};

/// Longest data PDU header in octets (18-bit SN).
#define PDCP_PDU_HEADER_MAX_LEN 3
/// Room pdcp_packet_new() leaves in front of the data (header built in place).
#define PDCP_PACKET_HEADROOM 16
/// Room pdcp_packet_new() leaves after the data (MAC-I built in place).
#define PDCP_PACKET_TAILROOM 4
/// Octets pdcp_get_queued_bytes() counts for a pending status report.
#define PDCP_STATUS_REPORT_BYTES 16

/// Per-packet flags.
enum {
    PDCP_PKT_NO_INTEGRITY = 0x01, ///< SRB SDU queued before integrity was installed
    PDCP_PKT_NO_CIPHER = 0x02,    ///< SRB SDU to send unciphered
    PDCP_PKT_SN_SET = 0x04,       ///< sn holds the SN (MRB: the COUNT)
    PDCP_PKT_SECONDARY = 0x08,    ///< built for the secondary path
    PDCP_PKT_GAP = 0x10,          ///< receive side: gap marker, no SDU
};

/// Decompression result of a received SDU.
enum {
    PDCP_DECOMP_NOT_TRIED = 0,
    PDCP_DECOMP_DONE = 1,
    PDCP_DECOMP_FAILED = 2,
};

/// A packet as PDCP keeps it: the runtime's packet header, PDCP's fields,
/// then headroom and the payload in the same allocation.
typedef struct PdcpPacket {
    PacketBuf buf;   ///< link, data, len, capacity; user_time = arrival time stamp (us)
    uintptr_t ack;   ///< its address is the handle given to RLC
    int32_t tag;     ///< the queueing caller's tag (next to ack)
    uint8_t flags;   ///< PDCP_PKT_*
    uint8_t decomp;  ///< PDCP_DECOMP_*
    uint8_t reest;   ///< receive side (asynchronous mode): came from RLC re-establishment
    uint8_t profile; ///< receive side: ROHC profile of the decompressed SDU
    uint32_t sn;     ///< SN (MRB transmit: COUNT)
    uint32_t count;  ///< receive side: COUNT
    int32_t q_len;   ///< transmit side: length at queueing (FIFO bytes)
    int64_t q_time;  ///< transmit side: queueing tick (discard timer)
    struct PdcpPacket *run_first; ///< receive side: first element of its run
    struct PdcpPacket *run_last;  ///< receive side: last element of its run
    uint8_t *base;                ///< start of the room after this header
} PdcpPacket;

/// A new packet of @p len bytes with PDCP_PACKET_HEADROOM in front and
/// PDCP_PACKET_TAILROOM behind; @p src (may be null) is copied into it.
/// @return the packet, or null when out of memory or @p len < 0. Any thread.
PacketBuf *pdcp_packet_new(const void *src, int len);
/// Frees a packet of pdcp_packet_new(); null accepted.
void pdcp_packet_free(PacketBuf *p);
/// The next SDU of a delivered NULL-terminated list, or null.
PacketBuf *pdcp_sdu_next(const PacketBuf *p);
/// Frees every packet of a delivered NULL-terminated list.
void pdcp_sdu_list_free(PacketBuf *first);
/// The per-SDU tag stored next to an ack handle of pdcp_build_pdu().
int32_t pdcp_ack_handle_tag(uintptr_t handle);

/// Receives a NULL-terminated list of SDUs (linked through link.next); the
/// callee owns them.
typedef void PdcpDeliverFn(void *opaque, PacketBuf *first);
/// Notification without argument (integrity failure, COUNT wrap).
typedef void PdcpNotifyFn(void *opaque);
/// Has-data change of a path.
typedef void PdcpHasDataFn(void *opaque, int flag);

/// One KPI report.
typedef struct PdcpKpiRecord {
    int32_t kind;   ///< 0 transmit waiting time, 1 transmit burst, 2 receive burst
    int64_t time;   ///< kind 0: waiting time (us); 1, 2: duration
    int64_t volume; ///< bytes (0 for kind 0)
} PdcpKpiRecord;

typedef int64_t PdcpKpiTimeFn(void *opaque);
typedef void PdcpKpiStatsFn(void *opaque, const PdcpKpiRecord *rec);

typedef struct PdcpConfig {
    uint8_t rat;          ///< PDCP_RAT_*
    uint8_t mode;         ///< PDCP_MODE_*
    uint16_t sdu_max_len; ///< bytes (8188 LTE, 9000 NR, 1600 NB-IoT)
    uint8_t tx_sn_bits;   ///< 0 for the direction an MRB does not carry
    uint8_t rx_sn_bits;
    uint8_t status_report_required;
    uint8_t eps_bearer_id; ///< carried for the users, never read here
    uint8_t rb_id;         ///< radio bearer identity (BEARER = rb_id - 1)
    uint8_t is_ue;         ///< 0 base station
    uint8_t async;         ///< asynchronous mode
    uint8_t maci_present;  ///< forced to 1 for SRBs
    uint8_t ciphering_disabled;
    uint8_t sdap_header; ///< bit 0 transmitted, bit 1 received data PDUs carry an SDAP octet
    uint8_t out_of_order_delivery;
    uint8_t sn_gap_report;
    int32_t t_reordering;          ///< ticks; -1 none (NR)
    int32_t ul_data_threshold;     ///< split bearer
    float secondary_path_dl_ratio; ///< split bearer
    /// Header compression.
    uint8_t rohc;
    uint16_t max_cid;
    uint8_t profile0x0001;
    uint8_t profile0x0002;
    uint8_t profile0x0004;
    RndState *rohc_rnd; ///< initial SNs of new contexts; Optional
    uint8_t force_ipv4_zero_udp_checksum;
    uint8_t rohc_ip_id_from_sn;
    uint8_t ir_period;
    int32_t tx_fifo_size; ///< TX FIFO limit in bytes
    float discard_timer;  ///< ticks; 0 none
    /// Callbacks (all Optional).
    PdcpDeliverFn *deliver;
    void *deliver_opaque;
    PdcpNotifyFn *on_integrity_failure;
    PdcpNotifyFn *on_count_wrap;
    PdcpHasDataFn *on_has_data;
    void *cb_opaque;
    struct {
        PdcpKpiTimeFn *time;          ///< current time unit
        PdcpKpiStatsFn *update_stats; ///< null for SRBs and MRBs
        void *time_opaque;
        void *stats_opaque;
        int32_t time_offset;
    } kpi;
    TvkHookCtx *hook;             ///< Optional data hook
    LogCtx *log;                  ///< Optional
    uint32_t ue_id;               ///< for logs and hook points
    TimerWheel *timer_wheel;      ///< Required: time base and timers
    LteTaskScheduler *task_sched; ///< Required in asynchronous mode
    DsuThreadPool *thread_pool;   ///< asynchronous mode; null runs jobs in the caller
} PdcpConfig;

/// A list of packets with its count and bytes.
typedef struct PdcpPktList {
    ListHead list;
    int32_t count;
    int64_t bytes;
} PdcpPktList;

typedef struct PdcpEntity {
    PdcpConfig config;
    int closing; ///< asynchronous entity being ended (atomic)
    uint8_t tx_h_len;
    uint8_t rx_h_len;
    uint32_t tx_sn_mask;
    uint32_t rx_sn_mask;
    uint32_t rx_window; ///< Reordering_Window / Window_Size
    /// TX state.
    uint32_t tx_hfn;         ///< LTE TX_HFN
    uint32_t next_tx_sn;     ///< LTE Next_PDCP_TX_SN
    uint32_t tx_next;        ///< NR TX_NEXT
    uint32_t tx_count_thres; ///< LTE: HFN, NR: COUNT
    /// RX state (under the mutex).
    uint32_t rx_hfn;            ///< LTE RX_HFN
    uint32_t next_rx_sn;        ///< LTE Next_PDCP_RX_SN
    uint32_t last_submitted_sn; ///< LTE Last_Submitted_PDCP_RX_SN
    uint32_t rx_next;           ///< NR RX_NEXT
    uint32_t rx_deliv;          ///< NR RX_DELIV
    uint32_t rx_reord;          ///< NR RX_REORD
    uint32_t rx_count_thres;
    Timer t_reordering;         ///< synchronous mode
    LteTask *t_reordering_task; ///< asynchronous mode
    int t_reordering_pending;   ///< asynchronous mode (atomic)
    /// Asynchronous mode: t-Reordering instance, bumped at each start and
    /// stop, and the instance whose expiry was last handed to the workers
    /// (both atomic; the expiry of a stopped instance must not end a newer one).
    uint32_t t_reordering_gen;
    uint32_t t_reordering_fired;
    uint8_t count_wrap_warned;
    uint8_t has_data; ///< last value of the primary path
    struct {
        uint8_t count; ///< legs using the entity
        struct {
            PdcpHasDataFn *on_has_data;
            void *opaque;
            uint8_t has_data;
            uint8_t *pdu_buf;
            PdcpPktList retx_packets;
            PdcpPktList sent;
        } secondary;
    } paths;
    struct {
        uint8_t active;
        uint16_t primary_weight;   ///< ratio x 10000
        uint16_t secondary_weight; ///< ratio x 10000
        int64_t balance;
    } split;
    uint64_t lost_packets;
    uint64_t hook_drops; ///< PDUs and SDUs dropped because a hook returned too much
    CryptoIntegrityCtx *integrity;
    CryptoCipherCtx *cipher;
    uint32_t security_active;
    uint8_t *pdu_buf; ///< primary path: sdu_max_len + tx_h_len (+ 4)
    int32_t pdu_buf_size;
    PdcpPktList tx_fifo; ///< includes both retransmission lists in count and bytes
    PdcpPktList retx_packets;
    Timer discard_timer;
    int32_t discard_period; ///< ticks
    PdcpPktList sent;       ///< primary path: sent, not acknowledged
    ListHead rx_packets;    ///< ascending COUNT
    ListHead pdu_list;      ///< asynchronous mode: received PDUs for the next job
    ListHead delivered;     ///< asynchronous mode: SDUs delivered by the running job
    uint8_t status_report_pending;
    uint8_t *rx_status;    ///< stored receive-status bitmap (state transfer)
    int32_t rx_status_len; ///< octets
    struct {
        PdcpPktList tx_packets;
        int64_t saved_fifo_bytes;
        int32_t jobs; ///< status-report jobs in flight
        uint8_t deferred_discard;
    } recv_status_report;
    RohcComp *comp;
    RohcDecomp *decomp;
    uint8_t *decomp_buf; ///< sdu_max_len octets
    DsuJobList rx_jobs;
    DsuJobList tx_jobs;
    uint8_t jobs_inited;
    pthread_mutex_t mutex;
    int ref_count; ///< atomic
    struct {
        int64_t tx_burst_start;
        int64_t tx_burst_bytes;
        int64_t tx_last_unit;
        int64_t tx_last_unit_bytes;
        uint8_t idle;
        uint8_t rx_active; ///< bit 1 primary, bit 2 secondary
        int64_t rx_burst_start;
        int64_t rx_burst_start_bytes;
    } kpi;
    int64_t rx_sdu_bytes; ///< atomic
    int64_t tx_sdu_bytes;
} PdcpEntity;

/* ---- Entity ---- */

/// Creates an entity from @p config (copied). Configuration faults the radio
/// bearer layer never passes stop the process with the failed condition.
/// @return the entity, or null when memory or ROHC set-up fails
PdcpEntity *pdcp_init(const PdcpConfig *config);
/// One leg less; the last one ends the entity.
void pdcp_release(PdcpEntity *s);
/// Ends the entity (see pdcp_release()).
void pdcp_end(PdcpEntity *s);
const PdcpConfig *pdcp_get_config(const PdcpEntity *s);
int pdcp_get_rat(const PdcpEntity *s);
/// Replaces the callbacks, their opaques, the log and ue_id from @p config.
void pdcp_set_callbacks(PdcpEntity *s, const PdcpConfig *config);
void pdcp_set_deliver_opaque(PdcpEntity *s, void *opaque);
void pdcp_set_split(PdcpEntity *s, int32_t ul_data_threshold, float secondary_path_dl_ratio);
void pdcp_set_secondary_path(PdcpEntity *s, PdcpHasDataFn *cb, void *opaque);
void pdcp_inc_paths(PdcpEntity *s);
void pdcp_dec_paths(PdcpEntity *s);
/// Installs the security contexts (owned by the caller, which keeps them
/// alive while the entity uses them) and sets security_active.
void pdcp_set_security(PdcpEntity *s, CryptoCipherCtx *cipher, CryptoIntegrityCtx *integrity);
void pdcp_set_security_active(PdcpEntity *s, uint32_t value);

/* ---- Transmit side ---- */

/// Queues an SDU.
/// @param[in] sn the SN to use (MRB: the COUNT), or < 0 for a new one
/// @param[in] unciphered SRBs: send without ciphering
/// @return 1 queued, 0 dropped (the packet is freed)
int pdcp_tx_sdu(PdcpEntity *s, PacketBuf *p, int64_t sn, int unciphered, int32_t tag);
/// Builds the next PDU of a path.
/// @param[out] data the PDU, valid until the next call for the same path
/// @param[out] ack handle for pdcp_ack_pdu() (0 for a status report)
/// @param[in] primary 0 only for the secondary leg of a split bearer
/// @return PDU length, 0 when there is nothing to send
int pdcp_build_pdu(PdcpEntity *s, uint8_t **data, uintptr_t *ack, int primary);
int pdcp_has_data(PdcpEntity *s);
int64_t pdcp_get_queued_bytes(PdcpEntity *s, int32_t *count);
/// RLC reports a PDU delivered or done: the packet is freed.
void pdcp_ack_pdu(PdcpEntity *s, uintptr_t ack);
void pdcp_kpi_tx(PdcpEntity *s, int count, int64_t bytes, int end);

/* ---- Receive side ---- */

/// A PDU from RLC (the entity takes the packet).
void pdcp_rx_rlc_sdu(PdcpEntity *s, PacketBuf *p, int by_reestablishment);
/// End of an RLC delivery batch.
void pdcp_rx_flush(PdcpEntity *s);
/// The receive procedure for one PDU (the entity takes the packet).
void pdcp_rx_pdu(PdcpEntity *s, PacketBuf *p, int by_reestablishment);
/// 1 when the 4 octets at data + length are the MAC-I of data[0..length),
/// computed with the COUNT of the PDU the entity delivered last (the check
/// runs after delivery, as for the first protected message of a UE).
int pdcp_srb_integrity_check(PdcpEntity *s, const uint8_t *data, int length);
void pdcp_kpi_rx(PdcpEntity *s, int start, int primary, int64_t arg);

/* ---- Re-establishment, data recovery, state transfer ---- */

enum {
    PDCP_REEST_KEEP_ROHC_LTE_UM = 0x1,
    PDCP_REEST_KEEP_ROHC_NR = 0x2,
};

typedef struct PdcpState {
    uint32_t tx_hfn, next_tx_sn, tx_next, tx_count_thres;
    uint32_t rx_hfn, next_rx_sn, last_submitted_sn, rx_next, rx_deliv, rx_count_thres;
    PdcpPktList retx[2]; ///< primary, secondary
    PdcpPktList queued;
    ListHead rx_packets;
    RohcComp *comp;
    RohcDecomp *decomp;
    int64_t kpi_tx_burst_bytes;
    int64_t rx_sdu_bytes;
    int64_t tx_sdu_bytes;
} PdcpState;

typedef struct PdcpSnStatus {
    uint32_t dl_count; ///< COUNT of the next new downlink SDU
    uint32_t ul_count; ///< first missing uplink COUNT
    uint8_t tx_sn_bits;
    uint8_t rx_sn_bits;
    int32_t bitmap_len; ///< bits
    uint8_t *bitmap; ///< bit p (msb first) = UL COUNT + 1 + p received; holder owns it (tvk_free)
} PdcpSnStatus;

void pdcp_reestablish_rx(PdcpEntity *s, int reset, int flags);
void pdcp_reestablish_tx(PdcpEntity *s, int reset, int flags);
void pdcp_reestablish_or_recover_am_drb(PdcpEntity *s, int primary);
void pdcp_copy_state1(PdcpEntity *dst, PdcpEntity *src, int no_status_report, int move_rohc);
/// @return the state (tvk_malloc), or null when out of memory
PdcpState *pdcp_take_state(PdcpEntity *s, int move_rohc);
void pdcp_put_state(PdcpState *st, PdcpEntity *s, int no_status_report);
/// Frees a state never put.
void pdcp_state_free(PdcpState *st);
void pdcp_get_tx_pdus(PdcpEntity *s, ListHead *list, int allow_pending);
void pdcp_get_status(PdcpEntity *s, PdcpSnStatus *st);
void pdcp_set_status(PdcpEntity *s, const PdcpSnStatus *st);

/// Iteration callback: (opaque, packet, SN or -1, SN width is 18, flag).
typedef void PdcpForeachFn(void *opaque, PacketBuf *p, int64_t sn, int sn18, int flag);
typedef void PdcpForeachDoneFn(void *opaque);
/// @p opaque is a tvk_malloc block, freed after @p done.
void pdcp_foreach_tx_packet(PdcpEntity *s, PdcpForeachFn *cb, PdcpForeachDoneFn *done, void *opaque,
                            int with_sn);
void pdcp_foreach_rx_packet(PdcpEntity *s, PdcpForeachFn *cb, PdcpForeachDoneFn *done,
                            void *opaque);
/// A forwarded uplink SDU (the entity takes the packet).
void pdcp_forward_rx_packet(PdcpEntity *s, PacketBuf *p, uint32_t sn);
void pdcp_flush_forwarded(PdcpEntity *s);

#ifdef __cplusplus
}
#endif
