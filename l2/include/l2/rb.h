/// Radio bearers and the bearer set of one UE.
///
/// Each UE context owns one bearer set (Rbs); every signalling, data or
/// multicast radio bearer of that UE is an Rb in it. A bearer chains the MAC,
/// its RLC entity and its PDCP entity: RLC reaches the layer above only
/// through the RbOps entries installed here, with the bearer as opaque. A
/// bearer owns a PDCP entity, shares one with another bearer (split bearer)
/// or has none (its PDCP runs elsewhere and the bearer queues SDUs itself).
///
/// The set also keeps the compact views the MAC schedulers read: logical
/// channel bitmaps and priorities, logical-channel groups, bit-rate buckets.
///
/// Threading: a set and its bearers belong to the thread that runs the UE's
/// layer 2. Nothing is locked.
#pragma once

#include "common/deadline_queue.h"
#include "common/log.h"
#include "common/task_sched.h"
#include "common/timer.h"
#include "l2/crypto.h"
#include "l2/pdcp.h"
#include "l2/rlc.h"
#include "libcutils/fifo.h"
#include "libcutils/job.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MAC_RAT_LTE = 0,
    MAC_RAT_NR = 1,
};

enum {
    RB_TYPE_SRB = 0,
    RB_TYPE_DRB = 1,
    RB_TYPE_MRB = 2,
};

/// Placement of a bearer in dual connectivity.
enum {
    RB_SPLIT_NONE = 0,
    RB_SPLIT_MCG = 1,
    RB_SPLIT_SCG = 2,
    RB_SPLIT_PRIMARY = 3,
    RB_SPLIT_SECONDARY = 4,
};

/// PDCP placement of a bearer.
enum {
    RB_PDCP_OWN = 0,
    RB_PDCP_SHARED = 1,
    RB_PDCP_NONE = 2,
};

/// Mode of the prioritised-bit-rate bucket.
enum {
    RB_PBR_NONE = 0,
    RB_PBR_BUCKET = 1,
    RB_PBR_INFINITY = 2,
};

/// State bits of a bearer.
enum {
    RB_STATE_SUSPENDED = 0x01, ///< the downlink MAC skips the bearer
    RB_STATE_RX_DROP = 0x02,   ///< received PDUs are dropped
};

#define RB_LC_INDEX_NONE      255
#define RB_SR_ID_NONE         255
#define RB_LCG_PRIO_NONE      254
#define RB_LCG_MAX            8
#define RB_LC_MAX             32
#define RB_BUCKET_ELAPSED_MAX 0x3fffffff
#define RB_BUCKET_LEVEL_MIN   (-0x3fffffffffffffffLL)

/// Token bucket of a bit-rate limit; time in ms from the set's wheel.
typedef struct RbBucket {
    TimerWheel *clock;
    int64_t last;        ///< last refill, ms
    int64_t level;       ///< bytes
    int64_t capacity;    ///< bytes
    int32_t rate;        ///< bytes per ms
    int32_t elapsed_max; ///< ms
} RbBucket;

/// Sets a bucket: level 0, last refill now, capacity rate x duration.
void rb_bucket_set(RbBucket *b, TimerWheel *clock, int32_t rate, int32_t duration_ms);
/// Refills a bucket at time @p now (ms).
void rb_bucket_refill(RbBucket *b, int64_t now);
/// Takes @p n bytes (the level saturates at RB_BUCKET_LEVEL_MIN).
void rb_bucket_charge(RbBucket *b, int64_t n);
/// Refills at the clock's time, then refuses (0) when the level is negative,
/// else charges @p n and admits (1).
int rb_bucket_admit(RbBucket *b, int64_t n);
/// The clock's time in ms.
int64_t rb_clock_now(const TimerWheel *clock);

/// Acknowledgement of a signalling SDU: its identifier given to rb_send_sdu().
typedef void RbSrbAckFn(void *opaque, int32_t sdu_id);

typedef struct Rb Rb;
typedef struct Rbs Rbs;

/// Bit-rate parameters of a bearer (bytes per ms, ms).
typedef struct RbBitrates {
    uint8_t mbr_enabled;
    int32_t mbr;
    int32_t gbr;
    int32_t duration;
} RbBitrates;

/// Parameters of a bearer; rb_alloc() copies them whole.
typedef struct RbParams {
    uint8_t type;       ///< RB_TYPE_*
    uint8_t async_pdcp; ///< asynchronous PDCP (DRB, MRB with own entity)
    uint8_t identity;   ///< SRB, DRB or MRB identity
    uint8_t eps_bearer_id;
    uint8_t lcid;               ///< 0: no logical channel
    uint8_t priority;           ///< logical-channel priority
    uint8_t qos_priority_level; ///< 0: not used
    uint8_t lcg;
    uint8_t sr_mask;
    uint8_t sr_prohibit; ///< LTE SR prohibit, NR SR delay timer
    uint8_t sr_id;       ///< RB_SR_ID_NONE: none
    struct {
        uint8_t type;      ///< RB_SPLIT_*
        PdcpEntity *pdcp;  ///< entity joined by RB_SPLIT_SECONDARY
        int32_t threshold; ///< secondary leg: UL data split threshold
        float ratio;       ///< secondary leg: DL ratio
    } mr_dc_split;
    RlcConfig rlc;          ///< up-calls are overwritten
    uint8_t pdcp_placement; ///< RB_PDCP_*
    PdcpConfig pdcp;
    PdcpDeliverFn *deliver; ///< SDUs passed up (bearer without PDCP, and PDCP)
    RbSrbAckFn *srb_ack;    ///< SRB: SDU acknowledged by RLC
    void *deliver_opaque;
    RbBitrates mbr; ///< maximum bit rate
    struct {
        uint8_t mode;     ///< RB_PBR_*
        int32_t rate;     ///< bytes per ms
        int32_t duration; ///< ms
    } pbr;
    uint8_t activity_mask;  ///< bit 0 uplink, bit 1 downlink counts as UE activity
    uint8_t sched_value[2]; ///< big-endian scheduler value
    uint8_t cg_type1_allowed;
} RbParams;

/// An SDU queued by a bearer without PDCP.
typedef struct RbSdu {
    RlcSduRef ref; ///< first: the RLC handle is the record
    ListHead link;
    int32_t sdu_id;
    PacketBuf *p;
} RbSdu;

/// One PDCP entity of the set, shared by the bearers of its type and identity.
typedef struct RbPdcpNode {
    ListHead link;
    uint8_t type;
    uint8_t identity;
    PdcpEntity *entity;
} RbPdcpNode;

struct Rb {
    Rbs *rbs;
    Rb *next;
    RbParams params;
    uint8_t type;
    uint8_t no_pdcp;
    uint8_t state;    ///< RB_STATE_*
    uint8_t lc_index; ///< RB_LC_INDEX_NONE before the first rebuild
    uint8_t identity;
    uint8_t eps_bearer_id;
    uint8_t lcid;
    uint8_t priority;
    uint8_t sched_priority;
    uint8_t lcg;
    uint8_t split_type;
    uint8_t mark_resume;
    uint8_t mark_reest;
    struct {
        RbPdcpNode *entity;
        struct {
            ListHead tx_fifo; ///< RbSdu
            int32_t tx_count;
            int64_t tx_byte_count;
            ListHead handed; ///< RbSdu given to RLC, not released
            PacketBuf *rx_first, *rx_last;
            int64_t rx_bytes;
            int64_t tx_bytes;
        } no_entity;
    } pdcp;
    struct {
        RlcConfig params;
        RlcEntity *entity;
    } rlc;
    PdcpDeliverFn *deliver;
    RbSrbAckFn *srb_ack;
    void *deliver_opaque;
    uint8_t mbr_enabled;
    RbBucket mbr;
    int32_t gbr;
    int32_t mbr_duration;
    uint8_t pbr_mode;
    RbBucket pbr;
    uint8_t activity_mask;
};

/// Set callbacks: (set opaque, bearer or null, set).
typedef void RbsEventFn(void *opaque, Rb *rb, Rbs *rbs);
/// CCCH (SRB0) up-call of the MAC PDU parser: one received CCCH SDU, with
/// the set's opaque. The SDU is valid during the call only.
typedef void RbsCcchFn(void *opaque, const uint8_t *data, int len);
/// Further MAC up-call kept for the MAC.
typedef void RbsMacFn(void *opaque);

/// Bits of RbsInit::mac_flags (copied to Rbs::mac_flags), read by the MAC
/// PDU builder, parser and printers of the set. Each bit is set by the owner
/// of the set from the cell's configuration. The bit values are this code's
/// own choice: they only travel inside the process, never on an interface.
enum {
    /// LTE: 16-bit L fields (F2 = 1 in the subheader, lengths above 32767)
    /// are allowed: the downlink builder may write them and the uplink
    /// parser honours F2. Without it F2 is ignored and lengths stop at 15
    /// bits.
    MAC_FLAG_L16 = 0x01,
    /// LTE: the UE reports buffer sizes with the extended table (TS 36.321
    /// Table 6.1.3.1-2, up to 3000000 bytes) instead of the normal one;
    /// also shown as "ext " in the BSR tokens of the PDU trace.
    MAC_FLAG_EXT_BSR = 0x02,
    /// LTE: a CCCH SDU may arrive on LCID 11; the parser passes it up and
    /// sets Rbs::ccch_lcid11. Without it LCID 11 is skipped.
    MAC_FLAG_CCCH_LCID11 = 0x04,
    /// LTE: a CCCH SDU may arrive on LCID 12; the parser passes it up as it
    /// is. Without it LCID 12 is skipped.
    MAC_FLAG_CCCH_LCID12 = 0x08,
    /// LTE: a CCCH SDU may arrive on LCID 13; handled like LCID 0 (with the
    /// report octet in front in an NB-IoT set). Without it LCID 13 is
    /// skipped.
    MAC_FLAG_CCCH_LCID13 = 0x10,
    /// NR: the cell admits RedCap UEs; CCCH SDUs on the RedCap LCIDs are
    /// passed up and Rbs::nr_ccch_class becomes 1. Without it they are
    /// skipped.
    MAC_FLAG_REDCAP = 0x20,
    /// NR: the cell admits eRedCap UEs; CCCH SDUs on the eRedCap codes are
    /// passed up and Rbs::nr_ccch_class becomes 2. Without it they are
    /// skipped.
    MAC_FLAG_EREDCAP = 0x40,
};

/// Bits of RbsInit::mac_flags2 (copied to Rbs::mac_flags2). Values are this
/// code's own choice, as for MAC_FLAG_*.
enum {
    /// LTE: extended logical channel identities (32 to 38 for new bearers,
    /// LCID 16 with an eLCID octet in the uplink parser) are allowed.
    RBS_MAC_FLAG_EXT_LCID = 0x01,
};

typedef struct RbsInit {
    uint8_t rat;       ///< MAC_RAT_*
    uint8_t mac_flags; ///< MAC_FLAG_*
    uint8_t is_ue;
    uint8_t mac_flags2; ///< RBS_MAC_FLAG_*
    uint8_t nb_iot;
    LogCtx *log;
    uint32_t log_id;
    TimerWheel *clock;
    RbsCcchFn *ccch_cb; ///< Optional: received CCCH SDUs (with opaque)
    RbsMacFn *mac_cb;
    RbsEventFn *max_retx;
    RbsEventFn *integrity_failure;
    RbsEventFn *count_threshold;
    void *opaque;
    LteTaskScheduler *task_sched; ///< notifications of asynchronous PDCP entities
    LteDeadlineQueue *work_queue;
    DsuThreadPool *pool;
    void *pdcp_service2; ///< kept for the owner, not read here
} RbsInit;

typedef struct RbLcg {
    struct RbLcg *next;
    uint8_t index;
    uint8_t priority;
    uint8_t active;
    uint8_t gbr_active;
    uint8_t gbr_only;
    uint8_t in_list;
    RbBucket gbr;
    int32_t ul_credit;
} RbLcg;

struct Rbs {
    RbsInit init;
    uint8_t rat;
    uint8_t is_ue;
    uint8_t nb_iot;
    uint8_t mac_flags;  ///< MAC_FLAG_*, from the initialiser
    uint8_t mac_flags2; ///< RBS_MAC_FLAG_*, from the initialiser
    Rb *rb_list;
    ListHead pdcp_list; ///< RbPdcpNode
    uint32_t lc_has_data;
    uint32_t lc_status;
    uint32_t lc_ambr_exempt;
    uint32_t lc_activity;
    uint8_t lc_priority[RB_LC_MAX];
    int lcg_count;
    RbLcg lcg[RB_LCG_MAX];
    RbLcg *lcg_list;
    TxPacketQueue ccch; ///< queued downlink CCCH (SRB0) messages, no limits
    /// The next downlink PDU carries the contention resolution identity.
    uint8_t uecri_pending;
    uint8_t ue_cri[6];     ///< the identity: first 6 bytes of the Msg3 CCCH SDU
    uint8_t nr_ccch_class; ///< NR: 1 RedCap, 2 eRedCap CCCH seen; never cleared
    uint8_t ccch_lcid11;   ///< LTE: a CCCH SDU arrived on LCID 11
    struct {
        CryptoCipherCtx *rrc_cipher;
        CryptoIntegrityCtx *rrc_integrity;
        CryptoCipherCtx *up_cipher;
        CryptoIntegrityCtx *up_integrity;
        uint8_t has_contexts; ///< new entities get the contexts
        uint8_t key_present;
        uint8_t cipher_alg;    ///< CRYPTO_ALG_*
        uint8_t integrity_alg; ///< CRYPTO_ALG_*
        uint8_t key[32];       ///< K_eNB / K_gNB
    } sec;
    RbBucket dl_ambr;
    RbBucket ul_ambr;
    uint32_t drb_mask; ///< DRB identity n at bit 32 - n
};

void rbs_init(Rbs *r, const RbsInit *init);
void rbs_free(Rbs *r);

/// @return the new bearer, or null when memory is exhausted
Rb *rb_alloc(Rbs *r, const RbParams *rbp);
void rb_free(Rb *rb, bool release_pdcp);
void rb_free2(Rb *rb, bool release_pdcp);
Rb *rbs_find_rb(Rbs *r, int type, int identity);
RbPdcpNode *rbs_find_pdcp(Rbs *r, int type, int identity);
int rbs_count_drbs(Rbs *r);

/// Queues one downlink SDU (the bearer takes the packet).
/// @return 1 queued, 0 dropped (the packet is freed)
int rb_send_sdu(Rb *rb, PacketBuf *p, bool unciphered, int32_t sdu_id);
/// Queues one SDU of a multicast bearer with its COUNT @p sn (< 0: PDCP
/// numbers it). @return 1 queued, 0 dropped (the packet is freed)
int rb_queue_mbs_packet(Rb *rb, PacketBuf *p, int64_t sn);
/// Receive routing of one MAC SDU.
int rbs_rx_pdu(Rbs *r, int lcid, const uint8_t *data, int len, int *activity);
/// Delivery batch end of every bearer (after a MAC PDU).
void rbs_rx_batch_end(Rbs *r);
bool rb_has_data(Rb *rb, bool rlc_status_only);
void rb_set_rlc_drop_rate(Rb *rb, int percent);
void rb_change_lcid(Rb *rb, int new_lcid);
int64_t rb_get_rx_bytes(const Rb *rb);
int64_t rb_get_tx_bytes(const Rb *rb);
/// Received and transmitted SDU bytes of a PDCP entity.
int64_t pdcp_get_rx_bytes(const PdcpEntity *e);
int64_t pdcp_get_tx_bytes(const PdcpEntity *e);

/// Derives the AS keys from @p key (32 bytes) and installs them in every
/// PDCP entity of the set. Without a key nothing is derived or installed and
/// every entity is marked not active.
void rbs_set_security(Rbs *r, int cipher_alg, int integrity_alg, const uint8_t *key);
void rbs_free_security(Rbs *r);

/* ---- Split-bearer paths ---- */

/// Moves a bearer onto a new path.
///
/// @p split_type RB_SPLIT_NONE, RB_SPLIT_PRIMARY or RB_SPLIT_SECONDARY
/// (RB_SPLIT_MCG, RB_SPLIT_SCG, and any move of a base-station bearer without
/// PDCP, abort). With @p e null the base station only records the type; the
/// UE drops the bearer's PDCP entity when it becomes a secondary leg. With
/// @p e the bearer leaves its current entity (released unless it is @p e)
/// and uses @p e: as a secondary leg it is one more path of @p e (base
/// station: registered as its second path with @p threshold and @p ratio),
/// otherwise @p e's callbacks and security become this bearer's and set's.
/// When the bearer's PDCP entity or variant changes, its RLC entity is
/// re-created (what is complete is delivered first, the acknowledgements
/// still queued go to the old entity), so that no RLC handle outlives the
/// PDCP entity it points into.
void rb_change_mr_dc_path(Rb *rb, int split_type, PdcpEntity *e, int32_t threshold, float ratio);
/// A new PDCP entity configured as @p like, bound to the bearer's set (clock,
/// task scheduler, thread pool, log) with the bearer's callbacks.
/// @return the entity, or null when memory is exhausted
PdcpEntity *rb_new_pdcp_like(Rb *rb, const PdcpEntity *like);
/// Sets the downlink split ratio of the bearer's PDCP entity (the UL data
/// threshold is kept); nothing without an entity.
void rb_set_split_ratio(Rb *rb, float ratio);

/* ---- Suspend, reset, re-establishment, moves ---- */

/// Suspends the bearer's RLC (@p suspend_only), or delivers what the RLC has
/// complete, re-establishes the PDCP receive side (reset 0, @p pdcp_flags)
/// and ends the RLC entity. The state byte becomes @p state
/// (RB_STATE_* bits) in every case.
void rb_reset_rlc(Rb *rb, bool suspend_only, int state, int pdcp_flags);
/// rb_reset_rlc() into the reset state (suspended, receive blocked).
void rb_reset(Rb *rb, bool suspend_only);
/// rb_reset_rlc() on every bearer but SRB0, SRB1 and (NR) SRB3; secondary
/// legs get PDCP flags 0.
void rbs_reestablish(Rbs *r, bool suspend_only, int state, int pdcp_flags);
/// Re-establishes the RLC of a bearer with a logical channel (a new entity
/// from its configuration) and, with @p with_pdcp, its PDCP entity
/// (PDCP_REEST_* @p pdcp_flags, @p pdcp_arg the reset argument). Nothing for
/// a bearer without logical channel.
void rb_reestablish(Rb *rb, bool with_pdcp, int pdcp_arg, int pdcp_flags);
/// rb_reestablish() with PDCP on the bearers with a logical channel, except
/// SRB1 with @p skip_srb1, and only the marked ones with @p marked_only.
void rbs_reestablish_some(Rbs *r, bool skip_srb1, int pdcp_arg, bool marked_only, int pdcp_flags);
/// Clears the state byte, resumes the RLC and tells it whether the layer
/// above has data.
void rb_resume(Rb *rb);
void rbs_resume(Rbs *r);
/// rb_resume() on the bearers whose mark_resume is set.
void rbs_resume_marked(Rbs *r);
/// Moves every bearer of @p from but SRB0, SRB1 (and SRB2 for an NB-IoT
/// @p to) into @p to, re-establishes them there (PDCP reset argument
/// @p pdcp_arg), and installs @p to's security contexts in @p to's PDCP
/// entities (with none, the moved entities stop protecting until
/// rbs_set_security(); they never keep contexts of @p from). Signalling
/// bearers deliver to @p srb_owner afterwards.
void rbs_move_rbs(Rbs *to, Rbs *from, void *srb_owner, int pdcp_arg);
/// New log identifier of the set and of its PDCP entities.
void rbs_set_log_id(Rbs *r, uint32_t id);

/* ---- Logging ---- */

/// Traces one RLC PDU of the bearer at info level on the RLC layer.
/// @param[in] dir 0 received, 1 sent
void rb_log_rlc_pdu(Rb *rb, int dir, const uint8_t *data, int len);
/// A printf-style line on the MAC layer at @p level (LOG_LEVEL_*).
void rbs_log(Rbs *r, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
/// Traces a MAC PDU of the set at debug level on the MAC layer, printed by
/// mac_print_pdu_nr() or mac_print_pdu_lte() (l2/mac_log.h) as uplink or
/// downlink PDU by the side of the set, without cell tag. NR: the PDUs of a
/// set whose first bearer is an MRB are printed as MTCH PDUs.
/// @param[in] dir 0 received (uplink on the base station), 1 sent
/// @param[in] flag LTE: the PDU uses the extended BSR formats
void rbs_log_mac_pdu(Rbs *r, int dir, const uint8_t *data, int len, int flag);

/* ---- DRX timer spans (TS 36.321 5.7) ---- */

/// Subframes from each start subframe 0..9 up to and including the
/// @p count-th PDCCH-subframe. FDD (@p tdd 0) or @p count <= 0: every entry
/// is @p count. TDD: uplink-downlink configuration @p tdd_config 0..6
/// (TS 36.211 Table 4.2-2); D and S subframes are PDCCH-subframes.
void drx_timer_spans(uint16_t spans[10], int count, int tdd, int tdd_config);

/* ---- Rate averages ---- */

#define RATE_AVG_WINDOW_MAX 256

/// Time of a rate average, in the owner's units.
typedef int64_t RateAvgClockFn(void *opaque);

typedef struct RateAvgClock {
    RateAvgClockFn *fn; ///< Optional: null uses value
    void *opaque;
    int64_t value; ///< the time when fn is null
} RateAvgClock;

/// Decay weights shared by the averages of a base station.
typedef struct RateAvgWindow {
    RateAvgClock clock;
    int n;           ///< window length, time units (1..RATE_AVG_WINDOW_MAX)
    float new_ratio; ///< weight of a new sample: 1 - r
    float *weight;   ///< n + 1 entries: weight[k] = r^k, weight[n] = 0
} RateAvgWindow;

/// One average (bytes per time unit, decayed).
typedef struct RateAvg {
    int64_t last; ///< time of the last update
    double avg;
    RateAvgClock clock;
    int n;
    float new_ratio;
    const float *weight; ///< the window's table (not owned)
} RateAvg;

/// Builds the weights: r = 0.01^(1/(n + 1)). @p n above RATE_AVG_WINDOW_MAX
/// is taken as RATE_AVG_WINDOW_MAX, below 1 as 1.
/// @return r, or -1 when memory is exhausted (the window is then empty)
double rate_avg_window_init(RateAvgWindow *w, const RateAvgClock *clock, int n);
void rate_avg_window_free(RateAvgWindow *w);
/// Binds an average to the window: average 0, last update now.
void timer_entry_copy(RateAvg *a, const RateAvgWindow *w);
/// The clock's current time.
int64_t rate_avg_now(const RateAvgClock *c);
/// Adds @p amount at the clock's time: the average decays by the weight of
/// the time since the last update, then grows by amount x (1 - r).
void rate_avg_add(RateAvg *a, double amount);

/* ---- Logical channels, buckets and identities ---- */

void rbs_update_lcg_list(Rbs *r);
void rbs_update_lc_bits(Rbs *r);
void rbs_set_dl_ambr(Rbs *r, int32_t rate, int32_t duration);
void rbs_set_ul_ambr(Rbs *r, int32_t rate, int32_t duration);
void rb_set_bitrates(Rb *rb, const RbBitrates *br);
int rbs_alloc_lcid(Rbs *r);
int mrb_alloc_lcid(Rbs *r);
int rbs_alloc_drb_id(Rbs *r);
int rbs_alloc_drb_id2(Rbs *r, Rbs *other);
void rbs_update_drb_mask(Rbs *r);
int rbs_drb_ids_available(Rbs *r, int n);
int rbs_drb_ids_available2(Rbs *r, Rbs *other, int n);

#ifdef __cplusplus
}
#endif
