/// Records of the TTI engine shared by the engine, the per-subframe
/// processing, the common downlink channels and the downlink control
/// encoding: the engine event, the per-port downlink list of a TTI, the
/// node that carries one LTE downlink subframe to the modulator, the DCI
/// record of the cell's per-TTI DCI list, the cell's clock and per-TTI
/// state, and the entry points each module gives the others.
///
/// Everything here runs on the main thread except the per-port downlink
/// job, which owns the port list once it has been handed over.
#pragma once

#include "common/deadline_queue.h"
#include "libcutils/job.h"
#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_subframe.h"
#include "libltephy/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct LteDlMod LteDlMod;
typedef struct LteUeCtx LteUeCtx;
typedef struct RfPort RfPort;

/* ---- Engine events ---- */

/// Kinds of an engine event.
enum {
    ENB_EVENT_LTE = 0,     ///< LTE cell receive event
    ENB_EVENT_NB = 1,      ///< NB-IoT cell receive event
    ENB_EVENT_NR = 2,      ///< NR cell receive event
    ENB_EVENT_NR_SYNC = 3, ///< NR downlink-synchronisation result
};

/// Sub-kinds of an LTE or NB-IoT receive event.
enum {
    ENB_RX_SUBFRAME_DONE = 0, ///< an uplink subframe completed
    ENB_RX_PRACH = 1,         ///< PRACH results
};

/// Payload of an LTE or NB-IoT receive event.
typedef struct EnbRxPayload {
    int32_t sub_kind; ///< ENB_RX_*
    int32_t sfn;      ///< frame
    int32_t sf;       ///< subframe
    int32_t count;    ///< PRACH result groups (sub-kind 1)
    void *ptr;        ///< uplink work list (sub-kind 0) or PRACH result groups (sub-kind 1)
    int64_t pos;      ///< NR slot event: the slot's first sample (radio rate)
} EnbRxPayload;

typedef struct EnbEvent EnbEvent;
typedef struct EnbEventPool EnbEventPool;
/// Called instead of the handler when the queue ends with the event queued.
typedef void EnbEventDiscardFn(EnbEvent *ev);

/// One event on the engine queue (zero-filled; the handler or the discard
/// function frees it).
struct EnbEvent {
    DeadlineItem item;          ///< queue link, deadline (cell tick, 1/8 ms), handler
    EnbEventDiscardFn *discard; ///< enb_event_discard
    void *cell;                 ///< posting cell
    int32_t kind;               ///< ENB_EVENT_*
    union {
        EnbRxPayload rx; ///< kinds 0 and 1
        uint8_t raw[32]; ///< kind 2: the NR receive record; kind 3: a pointer
    } payload;
    EnbEventPool *pool; ///< the pool the record goes back to when freed, null: the heap
};

/// Event records that go back to their pool when freed (on any thread) and
/// are taken again by one thread at a time (the owner: for a cell's
/// subframe completions, the demodulator's callback, which runs for one
/// subframe after the other). A pool freed with records still queued is
/// freed with the last of them.
/// @return the pool, or null when memory runs out
EnbEventPool *enb_event_pool_new(void);
/// Frees the pool's free records and the pool (owner thread, no record
/// coming back meanwhile); records still out go to the heap when freed, the
/// pool with the last one. Null is accepted.
void enb_event_pool_free(EnbEventPool *p);
/// As cell_job_new(), the record from @p p (owner thread; a null pool or an
/// empty one takes the heap, the record then joining the pool when freed).
/// @return the event, or null when memory runs out
EnbEvent *enb_event_pool_take(EnbEventPool *p, void *cell, int kind);
/// Records the pool asked the heap for (owner thread).
int64_t enb_event_pool_made(const EnbEventPool *p);
/// Frees an event: back to its pool, or to the heap (any thread).
void enb_event_free(EnbEvent *ev);

/* ---- Uplink work lists of a cell ---- */

enum {
    LTE_UL_RING_SLOTS = 3, ///< work lists on their way to the demodulator
    LTE_UL_WORK_LISTS = 5, ///< work lists of a cell, by uplink TTI mod 5
};

/// The uplink work lists of an LTE cell and the ring that hands them to the
/// cell's uplink demodulator. The subframe processing prepares the list of
/// an uplink TTI and writes it into a free ring slot (main thread, the only
/// writer); the demodulator callback takes the next one when a subframe
/// ends (the demodulator's thread, the only reader) and passes the list it
/// has just filled back to the engine in the completion event.
typedef struct LteUlRing {
    DsuRing *ring;                                ///< LTE_UL_RING_SLOTS slot indexes
    LteUlSubframeData *slot[LTE_UL_RING_SLOTS];   ///< the list each ring slot carries
    LteUlSubframeData work[LTE_UL_WORK_LISTS];    ///< the lists, by uplink TTI mod 5
    LteUlSubframeData spare;                      ///< empty list for a TTI whose own is still out
    LteUlSubframeData *current;                   ///< attached to the subframe being received
                                                  ///< (demodulator's thread)
    int64_t dropped;                              ///< completion events dropped: no list was
                                                  ///< ready for the next subframe (atomic)
    int64_t overruns;                             ///< lists a full ring refused (main thread)
    int64_t dropped_logged;                       ///< `dropped` when last logged (main thread)
    /// Per work list: 1 from its entry into the ring until the demodulator
    /// has passed it back (set by the main thread, cleared by the
    /// demodulator's thread). A list still out cannot be prepared again.
    uint8_t in_flight[LTE_UL_WORK_LISTS];
    int64_t busy;        ///< uplink TTIs that went without a list: theirs was still out (main thread)
    int64_t busy_logged; ///< `busy` when last logged (main thread)
    int32_t busy_log_tti; ///< uplink TTI of that log line
    EnbEventPool *events; ///< the subframe-completion events (taken by the demodulator's thread)
} LteUlRing;

/// Creates a cell's ring. @return it, or null when memory runs out
LteUlRing *lte_ul_ring_new(void);
/// Closes the ring (a demodulator waiting on it returns) and frees it; the
/// work lists' own arrays must have been released. Null is accepted.
void lte_ul_ring_free(LteUlRing *r);
/// Hands @p sd to the demodulator: written into a free slot of the ring.
/// @return 0, or -1 when the ring is full or closed (nothing written; the
/// overrun counter rises)
int lte_ul_ring_put(LteUlRing *r, LteUlSubframeData *sd);
/// The demodulator is through with @p sd (its thread): the main thread may
/// read it back and prepare it again.
void lte_ul_ring_passed_back(LteUlRing *r, LteUlSubframeData *sd);

/* ---- Downlink of a TTI ---- */

typedef struct LteDlSfNodePool LteDlSfNodePool;

/// One LTE downlink subframe on its way to the modulator. Taken zero-filled
/// by the subframe start (from the cell's node pool, which keeps the entry
/// arrays and the range store of earlier subframes), appended to the port's
/// list, consumed and given back (or freed, without a pool) by the port's
/// downlink job.
typedef struct LteDlSfNode {
    ListHead link;          ///< in EnbDlPortList::lte (the pool's link while free)
    LteDlMod *mod;          ///< the cell's modulator
    LteDlSubframeDesc desc; ///< what the modulator encodes
    // MAC extensions (not read by the modulator).
    uint8_t new_mib;        ///< the first MIB since the cell started
    uint8_t sensing_window; ///< subframe of a carrier-sense measurement window
    uint16_t extra_rs;      ///< resource of the cell's second periodic RS when due, else 0
    float ntn_shift;        ///< downlink frequency pre-compensation, Hz
    int32_t pdcch_cap;      ///< allocated entries of desc.pdcch
    int32_t pdsch_cap;      ///< allocated entries of desc.pdsch
    int32_t phich_cap;      ///< allocated entries of desc.phich
    int32_t csi_rs_cap;     ///< allocated entries of desc.csi_rs
    int32_t epdcch_cap;     ///< allocated entries of desc.epdcch_set
    int32_t wus_cap;        ///< allocated entries of desc.wus
    LteDlSfNodePool *pool;  ///< where the node goes back, null: the heap
    RbRangeStore rb_store;  ///< storage of the UE PDSCH range lists (rb_alloc_release)
    uint8_t *pdcch_store;   ///< storage of PDCCH payloads (pooled nodes), kept when recycled
    int32_t pdcch_store_len;  ///< its bytes
    int32_t pdcch_store_used; ///< bytes handed out this TTI
    CFloat *weights_store;      ///< storage of PDSCH precoding weights (pooled nodes), kept
    int32_t weights_store_len;  ///< its complex values
    int32_t weights_store_used; ///< values handed out this TTI
    DsuJob mod_job;           ///< the port job's modulation job of this node
} LteDlSfNode;

/// The downlink of one RF port for one TTI: made by cell_subframe_start(),
/// handed to the port's DL pool and freed by rf_port_dl_encode_job().
typedef struct EnbDlPortList {
    ListHead lte;   ///< LteDlSfNode
    ListHead nb;    ///< NB-IoT downlink items
    ListHead nr;    ///< NR slot descriptors
    uint8_t flags;  ///< taken from the port (late mark: the subframes go muted)
    int64_t tx_ts;  ///< TX timestamp of the TTI, samples
    EnbCtx *enb;    ///< owning base station
    RfPort *port;   ///< the port
    DsuJob job;     ///< runs rf_port_dl_encode_job() on the port's DL pool
} EnbDlPortList;

/// Appends a zero-filled entry to one of the node's arrays, growing it.
/// @return the entry
LtePdschEntry *lte_dl_sf_add_pdsch(LteDlSfNode *n);
LtePdcchEntry *lte_dl_sf_add_pdcch(LteDlSfNode *n);
LtePhichEntry *lte_dl_sf_add_phich(LteDlSfNode *n);
LteCsiRsEntry *lte_dl_sf_add_csi_rs(LteDlSfNode *n);
LteEpdcchSet *lte_dl_sf_add_epdcch_set(LteDlSfNode *n);
LteWusEntry *lte_dl_sf_add_wus(LteDlSfNode *n);
/// Frees the node with every array and reference it owns; a node of a pool
/// drops what its entries own and goes back to the pool with its arrays
/// (any thread).
void lte_dl_sf_node_free(LteDlSfNode *n);
/// A zero-filled node: from @p pool when it has one (its arrays, their
/// capacities and its range store kept, the store resized to the demand of
/// its last use), else new from the heap (null pool: never recycled).
/// Owner thread of the pool. @return the node, or null when memory runs out
LteDlSfNode *lte_dl_sf_node_new(LteDlSfNodePool *pool);
/// A pool of downlink subframe nodes: taken on the main thread, given back
/// by the port jobs. @return it, or null when memory runs out
LteDlSfNodePool *lte_dl_sf_node_pool_new(void);
/// Frees the pool's free nodes and the pool; nodes still out are freed when
/// they come back, the pool with the last of them. No node of the pool may
/// come back on another thread during the call. Null is accepted.
void lte_dl_sf_node_pool_free(LteDlSfNodePool *pool);
/// A zero-filled PDCCH payload of @p bytes for an entry of @p n: from the
/// node's payload storage (made at the first use of a pooled node, of
/// @p store_bytes), else from the heap; lte_dl_sf_node_free() releases
/// either. @return it, or null when memory runs out
uint8_t *lte_dl_sf_pdcch_payload(LteDlSfNode *n, int bytes, int store_bytes);
/// Room for @p count precoding weights of a PDSCH entry of @p n: from the
/// node's weight storage (made at the first use of a pooled node), else
/// from the heap; lte_dl_sf_node_free() releases either. @return it, or
/// null when memory runs out
CFloat *lte_dl_sf_weights(LteDlSfNode *n, int count);
/// Nodes the pool asked the heap for since it was made.
int64_t lte_dl_sf_node_pool_made(const LteDlSfNodePool *pool);

/* ---- DCI records ---- */

/// One DCI of the cell in the current TTI: its PDCCH position and the
/// fields lte_dci_encode() packs.
typedef struct LteDciRecord {
    uint8_t cce_index;    ///< first CCE
    uint8_t log2_aggr;    ///< aggregation level, log2
    uint16_t rnti;        ///< RNTI
    int32_t power;        ///< transmit power (the cell's linear factor x 1000)
    int32_t dci_size;     ///< payload bits
    int32_t format;       ///< LTE_DCI_FORMAT_*
    LteDciParams p;       ///< packed fields (p.format == format)
    uint8_t dai_present;  ///< 1: the encoding step fills the DAI field (2 once it did)
    uint8_t sps;          ///< SPS command: 1 activation, 2 release
    int32_t k2;           ///< uplink grant: subframes to the PUSCH
    int32_t ue_id;        ///< UE identifier for logs, -1 none
    int64_t tti;          ///< TTI of the DCI
    LteUeCtx *ue;         ///< owner, null for common channels
} LteDciRecord;

/* ---- Cell clock and per-TTI state ---- */

/// Clock of an LTE cell.
typedef struct LteCellClock {
    int32_t hfn;         ///< hyper-frame 0..1023
    int32_t sfn;         ///< 0..1023
    int32_t sf;          ///< 0..9
    int64_t tick;        ///< cell tick, 1/8 ms
    int32_t rx_sfn;      ///< last completed uplink subframe (enb_rx_event_cb)
    int32_t rx_sf;
    void *rx_work;       ///< its uplink work list
    int32_t rx_tti;      ///< TTI before the received one, 10 x SFN + subframe
    int64_t frame_count; ///< frames, following the received SFN
    uint8_t mib_sent;    ///< a MIB was built since the cell started
    uint8_t rb_ring_ready; ///< DL reserved-RB masks of the next 127 TTIs prepared
    uint8_t ul_ring_ready; ///< UL reserved-RB masks prepared after the (re)start
    uint8_t ul_prep_valid; ///< ul_prep_tti is set
    int32_t ul_prep_tti;   ///< uplink TTI whose work list was prepared last
    int32_t ul_lost_sweep;   ///< uplink TTIs left in which lost PUSCH processes are looked for
    int64_t ul_dropped_seen; ///< the uplink ring's `dropped` count last seen
    /* Keeping the downlink with the uplink */
    uint8_t rx_tti_valid;  ///< rx_tti_last is set
    int32_t rx_tti_last;   ///< rx_tti of the previous subframe start
    int64_t dl_count;      ///< downlink subframes since the start, skipped ones included
    int64_t dl_skipped;    ///< downlink subframes skipped to catch up with the uplink
    int64_t dl_skipped_logged;
    int32_t dl_skip_log_tti; ///< rx_tti of the last "caught up" line
} LteCellClock;

/// What an LTE cell keeps for the TTI being processed; reset at the start of
/// each subframe.
typedef struct LteCellTti {
    LteDlSfNode *node;     ///< the subframe's node (passes to the port job)
    int32_t dl_tti;        ///< 10 x SFN + subframe, 0..10239
    uint8_t cfi_min;       ///< smallest control-region length the schedulers may use
    uint8_t cfi_max;       ///< largest
    uint8_t rnd_bit;       ///< random bit of the DL scheduler
    uint8_t dl_capable;    ///< the subframe carries a PDSCH
    LteDciRecord *dci;     ///< DCI list (growable)
    int32_t dci_count;
    int32_t dci_cap;
    int32_t reserved_re;   ///< REs taken by periodic reference signals
    int32_t dci_counters[4]; ///< per-TTI DCI counters of the schedulers
} LteCellTti;

/// Appends a zero-filled DCI record to the cell's list. @return it
LteDciRecord *lte_cell_add_dci(LteCellTti *t);

/* ---- Entry points between the modules ---- */

/// SI-RNTI and P-RNTI.
#define LTE_SI_RNTI 0xFFFF
#define LTE_P_RNTI 0xFFFE

/// Common PDSCH transmission: sizes the transport block of @p len bytes at
/// @p coderate, finds contiguous RBs, appends the PDSCH entry and the 1A or
/// 1C DCI record at @p cce_index / @p log2_aggr. @p data is copied.
/// @return 0, or -1 when the RBs or the size do not allow it (logged)
int lte_common_pdsch_tx(LteCell *cell, uint16_t rnti, const uint8_t *data, int len, int rv,
                        float coderate, int cce_index, int log2_aggr);
/// Starts the cell's TTI on its RF port: makes the port's list of the TTI
/// when it has none (engine).
void cell_subframe_start(LteCell *cell);
/// The same for any cell kind, the port recording (@p sfn, @p sf).
/// @p dl_count is the cell's downlink subframe count since the start,
/// skipped subframes included: the port's transmit time follows it, so a
/// cell that skipped subframes to catch up with the uplink moves its port's
/// transmit time on by as many (a count behind the port's keeps the port's
/// time).
void cell_subframe_start_common(struct CellCommon *cm, int sfn, int sf, int64_t dl_count);
/// The same for a cell whose TTI is a slot with its own transmit time
/// @p tx_ts (samples of the radio's clock): the port's list of the TTI
/// takes it when the cell opens the list.
void cell_slot_start_common(struct CellCommon *cm, int sfn, int sf, int64_t tx_ts);
/// The downlink subframes a cell skips to keep up with its reception: the
/// received TTI @p rx (10 x SFN + subframe) against the one of the previous
/// subframe start (@p last, @p valid updated). A jump of J between 2 and
/// 1000 TTIs gives J - 1, counted in the base station's TTI counter; a
/// larger one (a receive side that started again) or a step back gives 0.
int enb_dl_skip_of_rx(EnbCtx *enb, int rx, uint8_t *valid, int32_t *last);
/// Logs the downlink subframes skipped since the last "skipped to catch up"
/// line (that line comes at most once a second), once the engine has stopped.
void cell_dl_skip_log_rest(LteCell *cell);
/// One engine phase of every cell (0: the LTE subframe boundary).
void enb_subframe_process(EnbCtx *enb, int phase);
/// SIB1 and the SI messages due in the cell's current subframe.
void enb_add_sibs(LteCell *cell);
/// Legacy paging of the cell's current subframe.
void enb_paging(LteCell *cell);
/// BR paging of the cell's current subframe: per paging narrowband, the
/// records due at this occasion on its MPDCCH and the BR common PDSCH.
void enb_paging_br(LteCell *cell);
/// MTC wake-up signals of a BR cell: the paging records whose WUS starts 34
/// subframes ahead get a planned WUS (joined or new); the planned WUS that
/// are due in the current subframe go into its descriptor.
void enb_mwus_br(LteCell *cell);
/// Random-access responses of the cell's current subframe.
void send_rar(LteCell *cell);
/// Random-access responses of the BR UEs, per CE level on its common MPDCCH
/// and the BR common PDSCH (`send_rar_br`).
void send_rar_br(LteCell *cell);
/// Downlink control encoding of the cell's TTI into its node.
void lte_cell_dl_encode(LteCell *cell, LteDlSfNode *node);

#ifdef __cplusplus
}
#endif
