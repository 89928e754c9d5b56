/// The LTE cell scheduler of a TTI: the scheduling elements of a cell (one
/// compact snapshot per schedulable UE serving cell), the sorted DL and UL
/// candidate lists built from them each TTI, the preparation of a subframe
/// (MBMS on the PMCH, unicast gates, candidate filter, CFI reduction), the
/// scheduler loop that spends the TTI's RBs and CCEs on the candidates, GBR
/// admission and the test-mode traffic.
///
/// Threading: main thread only, inside the TTI processing or handlers of the
/// same thread; nothing here takes a lock.
#pragma once

#include "l2/rb.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UECommon UECommon;
typedef struct UeServCell UeServCell;
typedef struct EnbCtx EnbCtx;
typedef struct Erab Erab;
typedef struct SchedTtiRecord SchedTtiRecord;

/* ---- Scheduling elements ---- */

/// A blocked window of a scheduling element (a measurement gap).
typedef struct SchedGap {
    uint8_t len;     ///< subframes (6)
    uint16_t period; ///< subframes (40 or 80)
    int16_t offset;  ///< gap offset, -1 when the pattern is not set
} SchedGap;

/// DL classes of a scheduling element.
enum {
    SCHED_DL_NONE = 0,      ///< not schedulable
    SCHED_DL_NORMAL = 1,    ///< data-driven
    SCHED_DL_URGENT = 2,    ///< HARQ retransmission or MAC control to send
    SCHED_DL_FORCED = 3,    ///< force_dl_schedule
    SCHED_DL_CONT_RES = 4,  ///< contention resolution
    SCHED_DL_CONN_SETUP = 5 ///< connection setup in progress
};

/// UL classes of a scheduling element (other non-zero values act as 1).
enum {
    SCHED_UL_NONE = 0,
    SCHED_UL_REQUEST = 1, ///< priority ul_req_prio
    SCHED_UL_RETX = 2,    ///< UL retransmission pending
    SCHED_UL_FORCED = 3,
};

/// One scheduled UE serving cell of a cell, stored by value in the cell's
/// element array; only UeServCell::sched_elem_idx may be kept across calls.
struct SchedElem {
    uint8_t ul_always;        ///< UL needs no PUSCH subframe (0 for LTE cells)
    uint8_t is_br;            ///< bandwidth-reduced UE
    uint8_t dl_class;         ///< SCHED_DL_*
    uint8_t ul_class;         ///< SCHED_UL_*
    Rbs *rbs;                 ///< the UE's bearer set
    RateAvg *dl_rate;         ///< the UE's DL rate average
    int16_t dl_sps_offset;    ///< DL SPS subframe offset, -1 inactive
    uint16_t dl_sps_interval; ///< subframes
    float dl_eff;             ///< DL spectral efficiency of the serving cell
    SchedGap gap[2];          ///< measurement-gap windows
    uint8_t ul_req_prio;      ///< priority of the pending UL request, 254 none
    int16_t ul_sps_offset;    ///< UL SPS subframe offset, -1 inactive
    uint16_t ul_sps_interval; ///< subframes
    float ul_eff;             ///< UL spectral efficiency of the serving cell
    RateAvg *ul_rate;         ///< the UE's UL rate average
    UeServCell *sc;           ///< back pointer
};
typedef struct SchedElem SchedElem;

/// One entry of a candidate list (16 bytes).
typedef struct SchedCandidate {
    UeServCell *sc; ///< serving cell of the element
    uint8_t prio;   ///< priority class, lower first; 255 filtered out
    float metric;   ///< ranking metric, higher first within a class
} SchedCandidate;

/// The scheduler's part of an LTE UE context (LteUeCtx::sched).
typedef struct UeSchedState {
    RateAvg dl_rate;              ///< DL bytes sent, decayed
    RateAvg ul_rate;              ///< UL bytes granted, decayed
    int32_t ul_req_value;         ///< pending UL amount, bytes: 0 none, 1 SR without report
    uint8_t ul_req_prio;          ///< its priority class, 254 none
    uint8_t crnti_cr_pending;     ///< C-RNTI contention resolution pending
    uint8_t scell_ce_pending;     ///< SCell activation/deactivation CE to send
    uint8_t ap_cqi_due;           ///< aperiodic CQI request due
    uint8_t lcg_mask;             ///< logical-channel groups with reported UL data
    uint8_t br_bundle_dl;         ///< BR multi-block DL sequence in bundle mode
    uint8_t test_ue;              ///< test UE of the cell's test traffic
    uint8_t dl_cand;              ///< listed as DL candidate this TTI
    uint8_t ul_cand;              ///< listed as UL candidate this TTI
    int8_t hd_balance;            ///< half-duplex balance, -3..3
    uint8_t dl_sps_state;         ///< 0 none, 1 configured, 2 activation to send, 3 active
    uint32_t dl_retx_mask;        ///< serving-cell indices with a DL HARQ retransmission
    uint32_t ul_retx_mask;        ///< serving-cell indices with a UL HARQ retransmission
    uint32_t no_ul_mask;          ///< serving-cell indices without uplink
    uint16_t gap_period[2];       ///< measurement-gap patterns: period, subframes
    int16_t gap_offset[2];        ///< gap offset, -1 not set
} UeSchedState;

/// Statistics collector of one quantity.
typedef struct SchedStat {
    double min, max, sum, sum2;
    int64_t count;
} SchedStat;

enum {
    SCHED_REASON_COUNT = 15,  ///< reason codes 0..14
    SCHED_OK = 16,            ///< scheduled
    SCHED_OK_FIXED = 17,      ///< scheduled on the fixed allocation: direction closed
    SCHED_R_OTR = 0,
    SCHED_R_SS = 1,
    SCHED_R_CCE = 2,
    SCHED_R_AN = 3,
    SCHED_R_CSI = 4,
    SCHED_R_GAP = 5,
    SCHED_R_DRX = 6,
    SCHED_R_HRQ = 7,
    SCHED_R_RB = 8,
    SCHED_R_AMB = 9,
    SCHED_R_DAT = 10,
    SCHED_R_HD = 11,
    SCHED_R_REP = 12,
    SCHED_R_UTS = 13,
    SCHED_R_SLC = 14,
};

/// Candidate buffers of a cell (LteCellSched::cand).
enum {
    SCHED_CAND_DL = 0,
    SCHED_CAND_UL = 1,
    SCHED_CAND_UL2 = 2, ///< the second UL pass of TDD configuration 0
    SCHED_CAND_SCRATCH = 3,
    SCHED_CAND_BUFS = 4,
};

/// Collectors of a cell, per direction (d = 0 UL, 1 DL).
enum {
    SCHED_STAT_RBS = 0,     ///< RBs used in the TTI
    SCHED_STAT_OCC = 1,     ///< RB occupation
    SCHED_STAT_GBR = 2,     ///< GBR load
    SCHED_STAT_UES = 3,     ///< UEs scheduled
    SCHED_STAT_VISITED = 4, ///< candidates visited
    SCHED_STAT_FAIL = 5,    ///< + reason code
    SCHED_STAT_DIR = 5 + SCHED_REASON_COUNT,
};

/// The scheduler's part of an LTE cell (LteCell::sched).
typedef struct LteCellSched {
    uint8_t ul_first;           ///< alternation flag: 1 the UL candidate goes first
    uint8_t test_traffic;       ///< test UEs' DL data refilled every TTI
    int32_t dl_sched_count;     ///< DL UEs served in the TTI (before the stats)
    SchedStat stat[2][SCHED_STAT_DIR]; ///< UL, DL
    SchedStat pdcch_occ;        ///< used CCEs / n_cce
    /// Candidate lists and sort scratch, grown with the element count and
    /// kept: a TTI allocates nothing in the steady state.
    SchedCandidate *cand[SCHED_CAND_BUFS];
    int32_t cand_cap[SCHED_CAND_BUFS];
} LteCellSched;

/// Short names of the reason codes as the statistics lines print them.
extern const char *const sched_reason_name[SCHED_REASON_COUNT];

/// Appends an element for @p sc on its cell and fills it; the array doubles
/// when full (first made with 10 entries, or ue_count_max / 10 from 100 UEs).
void ue_add_sched_elem(UeServCell *sc);
/// Removes the element at *@p idx (swap with the last) and sets *@p idx to
/// -1; nothing when negative.
void ue_delete_sched_elem(LteCell *cell, int32_t *idx);
/// Recomputes the DL and UL classes of the serving cell's element.
void ue_update_sched_elem(UeServCell *sc);
/// Stores the UE's UL request and its priority in every element of the UE.
void ue_set_ul_sched_request(LteUeCtx *ue, int value, int prio);
/// DL eligibility at @p tti: priority 0..254, or -1.
int sched_elem_dl_prio(SchedElem *e, int tti);
/// UL eligibility at @p tti with the PUSCH @p ul_delay subframes later (-1
/// none): priority 0..254, or -1.
int sched_elem_ul_prio(const SchedElem *e, int tti, int ul_delay);
/// Decay on read: the average at the clock's current time.
float rate_avg_read(RateAvg *a);
/// The ranking metric of an average rate @p avg and an efficiency @p eff
/// under @p metric (0 pf, 1 rr, 2 mt).
float sched_metric_value(int metric, float avg, float eff);
/// The DL and UL candidate lists of the cell's current TTI (each null when
/// not wanted; the caller frees them with tvk_free).
/// @param[out] cc_count candidates of the cell centre, per direction (DL, UL)
/// @param[out] edge_mask OR of the candidates' cell-edge masks (DL, UL)
void ue_build_sched_list(LteCell *cell, bool want_dl, bool want_ul, int ul_delay,
                         SchedCandidate **dl_list, int *dl_count, SchedCandidate **ul_list,
                         int *ul_count, int cc_count[2], uint64_t edge_mask[2]);
/// Merge sort: class ascending, metric descending, equal entries in reverse
/// order of @p src. @p dst may equal @p src (in place); otherwise @p src is
/// left in an unspecified order. @p scratch holds @p n entries.
void sched_cand_sort(SchedCandidate *dst, SchedCandidate *src, int n, SchedCandidate *scratch);

/// Frees the cell's element array and candidate buffers.
void lte_cell_sched_end(LteCell *cell);

/* ---- Scheduling of a TTI ---- */

/// DL scheduling of one UE: set by the DL data scheduler; null: not served.
typedef int SchedDlUeFn(LteCell *cell, UeServCell *sc, SchedTtiRecord *rec);
/// UL scheduling of one UE: set by the UL scheduler; null: not served.
typedef int SchedUlUeFn(LteCell *cell, UeServCell *sc, int ul_delay, int ul_rb_cap);
extern SchedDlUeFn *mac_sched_dl_ue_fn;
extern SchedUlUeFn *mac_sched_ul_ue_fn;

/// UL delay of a TDD configuration 0..6 at DCI subframe 0..9 (-1: no grant).
int tdd_ul_grant_delay(int uldl_config, int sf);
/// Subframes from a DL subframe to the UL subframe of its HARQ-ACK in a TDD
/// configuration (0: the subframe carries no PDSCH).
int tdd_harq_ack_delay(int uldl_config, int sf);
/// Subframes from a TDD UL subframe to its PHICH (0: not an UL subframe).
int tdd_phich_delay(int uldl_config, int sf);
/// The smallest allowed PUSCH width (2^a 3^b 5^c RBs) of at least @p n.
int pusch_size_round_up(int n);
/// Per-UE DL RB cap with @p d candidates: min(n_rb, P ceil(c / P)) with
/// c = n_rb f / d in [1, n_rb]; n_rb without candidates.
int sched_dl_rb_share(int n_rb, int rbg, int f, int d);
/// Per-UE UL RB cap with @p u candidates, raised to an allowed PUSCH width.
int sched_ul_rb_share(int n_rb, int f, int u);
/// The iteration limit of the scheduler loop for @p n_cce CCEs.
int mac_sched_iter_limit(int n_cce);
/// Preparation of the cell's subframe: fills @p rec (zeroed by the caller).
void mbms_pmch_process(LteCell *cell, SchedTtiRecord *rec);
/// MBMS of the cell's current MBSFN subframe as its map entry says: the
/// MCCH, the MCH scheduling information and the MTCH data on the PMCH
/// (a PMCH entry in the subframe's descriptor). Called by
/// mbms_pmch_process() in an MBSFN subframe.
void mbsfn_subframe_process(LteCell *cell);
/// The scheduler pass of the cell over @p rec; frees its lists.
void mac_scheduler_schedule(LteCell *cell, SchedTtiRecord *rec);
/// Adds one sample to a collector.
void sched_stat_add(SchedStat *s, double v);

/* ---- GBR admission and test traffic ---- */

/// A bearer that GBR admission may pre-empt.
typedef struct GbrPreemptCand {
    Erab *erab;      ///< the E-RAB, or null for a QoS flow
    UECommon *ue;    ///< its UE
    int32_t arp;     ///< ARP priority level (higher value: lower priority)
    int32_t dl_load; ///< its DL load, resource elements per second
    int32_t ul_load; ///< its UL load
    uint8_t counted; ///< its rates are counted in the cell's totals
    struct QosFlow *flow;       ///< the QoS flow of a 5GC UE, or null
    struct PduSession *session; ///< the flow's PDU session
} GbrPreemptCand;

/// Orders @p c by ARP level, lowest priority first (ties keep their order),
/// and takes the loads of the counted ones off *@p a_dl and *@p a_ul until
/// both fit their limits. @return how many from the front must go, or -1
/// when the whole list is not enough
int gbr_preempt_select(GbrPreemptCand *c, int n, int64_t *a_dl, int64_t dl_limit, int64_t *a_ul,
                       int64_t ul_limit);
/// Signals the release of the bearers pre-emption marked on a UE (RRC
/// reconfiguration, core-network release indication). Optional: null
/// leaves the marked bearers to the next procedure of the UE.
typedef void GbrPreemptNotifyFn(UECommon *ue);
extern GbrPreemptNotifyFn *enb_gbr_preempt_notify_fn;

/// Admits a GBR bearer of the UE's primary cell (pre-empting others when
/// allowed). @return 0 admitted or nothing to admit, -1 refused
int ue_gbr_alloc(UECommon *ue, Erab *erab);
/// Keeps DRB 1 of every test UE of the cell at 256 000 queued bytes.
void cell_fill_test_ue_dl_data(LteCell *cell);
/// Creates one test UE of the cell (its `test_mode`): connected, marked as
/// test UE, AMBR buckets of 125000 bytes per ms over 100 ms and, for "pdsch"
/// and "load", DRB 1 (LCID 3, QCI 7, no PDCP discard). "pdsch" turns the
/// cell's test traffic on. A UE that cannot be made ends the program.
void cell_create_test_ue(LteCell *cell);
/// The test UEs of every LTE cell (end of the base station's start-up).
void enb_create_test_ues(EnbCtx *enb);

#ifdef __cplusplus
static_assert(sizeof(SchedCandidate) == 16, "SchedCandidate");
}
#endif
