/// The one base-station record, EnbCtx: built by lte_enb_init() from the
/// parsed configuration and the radio host, freed by lte_enb_end() at
/// shut-down. Its field groups follow the order of the base station's own
/// layout: handles, status display, identity and services, RF ports, engine,
/// cells and UE registry, GTP-U settings, scheduler and RRC settings.
///
/// Threads: the record is used on the main thread only, except the fields
/// marked otherwise (the RF ports' start mutex and condition, the engine
/// queue, the engine state).
#pragma once

#include "common/cevent.h"
#include "common/deadline_queue.h"
#include "common/log.h"
#include "common/pcap.h"
#include "common/rnd.h"
#include "common/task_sched.h"
#include "common/timer.h"
#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/rf_port.h"
#include "l2/rb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MonCtx MonCtx;
typedef struct ComServer ComServer;
typedef struct TvkHookCtx TvkHookCtx;
typedef struct TrxDriverState TrxDriverState;
typedef struct EnbConfig EnbConfig;
typedef struct LteCell LteCell;
typedef struct NrCell NrCell;
typedef struct DsuThreadPool DsuThreadPool;
typedef struct EnbNetwork EnbNetwork;

enum {
    ENB_PHASES = 8,                 ///< engine phases of one millisecond
    ENB_TIMER_WHEEL_BUCKETS = 1024, ///< main timer wheel
    ENB_UE_MAP_BITS = 6,            ///< UE-registry hash maps: 2^6 buckets
    ENB_SCRATCH_SIZE = 8192,        ///< bytes of the engine scratch buffer
    ENB_KPI_INTEGRITY_SIZE = 18360, ///< bytes of the KPI integrity block
    ENB_MIN_DL_CAPACITY = 25000,
    ENB_MIN_UL_CAPACITY = 12500,
    ENB_MAX_REQUESTED_EUTRA_BANDS = 16,
    ENB_MAX_NEIGHBOUR_RELATIONS = 64,
    ENB_RNTI_BITMAP_SIZE = 65536 / 8, ///< one bit per RNTI
};

/// Engine states, read by the main loop after each engine step.
enum {
    ENB_STATE_IDLE = 0,    ///< nothing happened in the step
    ENB_STATE_PHASE = 1,   ///< a TTI phase other than phase 0 completed
    ENB_STATE_NEW_TTI = 2, ///< a new TTI began
    ENB_STATE_STOP = 3,    ///< stop requested
};

/// The base station's RNTI allocator: one bit per RNTI (most significant
/// bit first in each byte) and the last allocated RNTI (next-fit search).
typedef struct RntiAllocator {
    uint8_t table[ENB_RNTI_BITMAP_SIZE];
    int32_t last;
} RntiAllocator;

/// The engine queue's poll-set task: callback, state (1 once the network
/// context is initialised) and argument (the base station).
typedef struct EnbPollTask {
    DeadlineItem item;
    int32_t state;
    void *arg;
} EnbPollTask;

/// The pcap recording of the base station.
typedef struct EnbPcap {
    PcapWriter *writer; ///< null while not recording
    uint8_t bcch;       ///< "-b": SI-RNTI PDUs are captured too
    char *filename;     ///< owned copy
    Timer stop_timer;   ///< "-d": stops the recording on the main wheel
} EnbPcap;

/// A requested band for UE capability enquiries.
typedef struct EnbRequestedBand {
    int32_t type; ///< 0 E-UTRA, 1 NR
    int32_t band;
} EnbRequestedBand;

/// LTE cells grouped by carrier (`dl_earfcn`, `uldl_config` or −1 for FDD).
typedef struct EnbFreqGroup {
    LteCell **cells; ///< owned array
    int32_t dl_earfcn;
    int32_t uldl_config;
    int32_t count;
    int32_t capacity;
} EnbFreqGroup;

/// The base station.
typedef struct EnbCtx {
    /* 1. Handles */
    LogCtx *log;
    MonCtx *mon;             ///< console
    ComServer *com;          ///< remote API
    LteTaskScheduler *sched; ///< task scheduler of the main driver

    /* 2. Status display */
    int32_t status_type;   ///< 0 none, 1 to 5 the display types
    int32_t status_period; ///< ms
    Timer status_timer;

    /* 3. Identity and services */
    MonCtx *com_mon;         ///< console kept for the remote API's `monitor`
    char *enb_name;          ///< owned, may be null
    const char *label;       ///< borrowed from the configuration
    const char *description; ///< borrowed from the configuration
    uint8_t log_time_source; ///< always 0: the log keeps the system clock
    RndState *rnd;
    TvkHookCtx *data_hook;     ///< may be null (borrowed: freed by the driver)
    EnbNetwork *net;           ///< core-network, neighbour and GTP-U state (owned)
    int32_t internal_time_ref; ///< 0 os_clock, 1 rf_frontend
    int64_t rf_frontend_time_offset;
    int64_t frame_epoch;

    /* 4. RF ports */
    int32_t dl_channel_count; ///< DL channels of all ports
    int32_t ul_channel_count;
    RfPort *rf_ports; ///< owned array
    int32_t rf_port_count;
    TrxDriverState *trx; ///< the radio host
    int32_t tx_time_offset;
    int32_t tx_pad_duration;
    double rx_ta_offset;
    uint8_t tdd_legacy_timing;
    pthread_mutex_t start_mutex; ///< RF port start-time alignment
    pthread_cond_t start_cond;   ///< monotonic clock
    uint8_t dl_no_output_wait;   ///< the per-port DL job does not wait for the TX stream's jobs
    uint8_t port_jobs;           ///< every RF port handler runs as a persistent job
    int32_t started_ports;       ///< ports aligned so far (under start_mutex)
    int64_t start_time_ms;       ///< common start of the ports, ms (under start_mutex)
    int64_t time_origin_ms;      ///< ms of RF timestamp 0 on the base station's time scale
    uint8_t time_origin_set;     ///< time_origin_ms is known (under start_mutex)

    /* 5. Engine */
    LteDeadlineQueue queue;
    EnbPollTask poll_task;
    int64_t tick;                        ///< eighths of a millisecond
    int32_t step;                        ///< ticks per engine phase
    int32_t phase_events[ENB_PHASES];    ///< expected events per phase
    int32_t phase_count;                 ///< events counted in the current phase
    NrCell **phase_nr_cells[ENB_PHASES]; ///< owned arrays
    int32_t phase_nr_count[ENB_PHASES];
    uint8_t nr_max_mu;
    int64_t tti;          ///< TTI counter (radio subframes: skipped ones count)
    int32_t tti_skipped;  ///< subframes the cells skipped in this step to catch up
    TimerWheel wheel;     ///< main timer wheel, ms from start-up
    uint8_t *scratch;     ///< ENB_SCRATCH_SIZE bytes
    int32_t engine_state; ///< ENB_STATE_*
    int64_t step_count;   ///< engine phases processed (enb_subframe_process)
    int64_t late_ttis;    ///< TTIs an RF port sent too late
    int32_t carrier_sense_event; ///< remote-API event "carrier_sense", -1 none
    int32_t dl_sync_event;       ///< remote-API event "dl_sync" (dl_sync_registered set)
    uint8_t dl_sync_registered;  ///< message and event "dl_sync" registered

    /* 6. Cells and UE registry */
    int32_t lte_cell_count;
    int32_t lte_nb_cell_count; ///< LTE cells plus NB-IoT carriers
    int32_t n_5gc_cells;
    ListHead cell_list; ///< every cell (each cell's second link)
    ListHead lte_cell_list;
    LteCell **lte_cells; ///< owned array in `cell_list` order
    ListHead nb_cell_list;
    ListHead ue_free_deferred; ///< LTE UEs freed once the TTI's result walks are done (free_link)
    LteHashMap *ue_id_map;     ///< UE contexts by 4-byte base-station UE identifier
    LteHashMap *mme_ue_id_map; ///< UE contexts by MME UE S1AP identifier
    LteHashMap *amf_ue_id_map; ///< UE contexts by AMF UE NGAP identifier
    LteHashMap *erab_map;      ///< E-RABs and PDU sessions by key
    uint8_t plmn[3];           ///< eNB PLMN
    uint8_t enb_type;
    uint32_t enb_id;
    int32_t paging_cycle_min;     ///< smallest `defaultPagingCycle` index (first cell sets it)
    int32_t paging_cycle_min_5gc; ///< the same over 5GC cells; INT32_MAX initially
    int32_t mme_count;
    EnbPcap pcap;
    RntiAllocator rnti;  ///< UE registry: RNTIs
    uint32_t next_ue_id; ///< UE registry: next identifier (24 bits)

    /* 7. GTP-U */
    struct sockaddr_storage gtp_addr;
    int32_t gtp_payload_mtu;

    /* 8. Settings */
    CEventCounters counters; ///< entity type base station
    int32_t rate_bucket_duration;
    int32_t sched_rate_duration;
    RateAvgWindow sched_rate_window; ///< decay table of the UEs' rate averages (owned)
    int32_t sched_metric;
    int32_t sched_latency_for_prb_max; ///< candidates up to which a UE may take the whole band
    float smoothing; ///< 0.9
    uint8_t automatic_ue_info_request;
    uint8_t fifteen_bearers;
    int32_t rrc_dl_ded_msg_seg_size;
    uint16_t *eutra_bands; ///< requested E-UTRA bands, ascending (owned)
    int32_t eutra_band_count;
    int32_t eutra_band_cap;
    uint8_t request_reduced_format;     ///< CA capability filter
    uint8_t request_skip_fallback_comb; ///< CA capability filter
    int32_t requested_max_ccs;          ///< largest component-carrier count
    uint32_t ul_capacity;
    uint32_t dl_capacity;
    DsuThreadPool *drb_pool;
    int32_t ul_max_consecutive_bad_ip_packets;
    uint16_t pdsch_max_coderate; ///< 8 fractional bits
    uint8_t en_dc_support;
    uint8_t gnb_plmn[3];
    uint64_t gnb_id;
    uint8_t gnb_id_bits;
    char *gnb_name; ///< owned
    ListHead nr_cell_list;
    int32_t nr_cell_count;
    ListHead mbs_sessions; ///< MBS broadcast sessions, in set-up order (unset: none yet)
    int32_t nr_paging_cycle_min; ///< smallest NR paging-cycle index (8 before the NR cells)
    uint32_t nr_cell_id_mask;
    EnbRequestedBand *requested_bands; ///< owned
    int32_t requested_band_count;
    int32_t requested_band_cap;
    uint8_t requested_eutra_present;
    uint8_t requested_nr_present;
    int32_t ue_meas_report_event; ///< `ue_measurement_report` event index
    uint8_t *kpi_integrity;       ///< ENB_KPI_INTEGRITY_SIZE bytes, or null
    int32_t kpi_integrity_timeout;
    int32_t reuse_factor;
    uint8_t icic_bitmap_dynamic_update;
    int32_t icic_dl_mode;
    int32_t icic_ul_mode;
    uint8_t schedule_cc_on_ce_band[2]; ///< DL, UL
    EnbFreqGroup *freq_groups;         ///< owned
    int32_t freq_group_count;
    uint8_t vrb_enabled; ///< the LDPC accelerator client runs

    /* Driver hand-over (not configuration): the pools the console's core
     * management reaches, the start of the main wheel's clock. */
    DsuThreadPool *prach_pool;
    int64_t start_ms;            ///< monotonic ms at which the main wheel stood at tick 0
    struct PollSet *console_set; ///< the console's terminal, served by the poll-set task
    uint8_t sync_init;           ///< start_mutex and start_cond are initialised
    uint8_t bcch_dump;           ///< log dumps shown by the console's "log"
    uint8_t mib_dump;
    uint8_t signal_dump;
    /* RRC transport and connection establishment / reestablishment. */

    /* UE capabilities. */
    /// Core-network sender of UE radio capabilities (UeCapSendFn of
    /// lte_rrc/ue_caps.h), installed with the S1AP/NGAP UE signalling.
    int (*ue_cap_send)(void *opaque, struct UECommon *ue, const uint8_t *cap, int cap_len,
                       const uint8_t *paging, int paging_len);
    void *ue_cap_send_opaque;

    /* System information at run time. */

    /* UL-DCCH handling, AS security activation, capability transfer, connection release. */
    uint8_t skip_smc_proc; ///< AS security with the null algorithms, no SecurityModeCommand

    /* S1AP UE-associated signalling and deferred core-network bearer procedures. */

    /* E-RAB management and data radio bearers. */
    int32_t erab_qci_count[256]; ///< E-RABs by QCI (converted QoS of set-up and modified bearers)
    uint8_t gtp_prefer_ipv4;     ///< take the IPv4 part of a 160-bit transport layer address

    /* RRC connection reconfiguration and its completion. */

    /* Paging records, UE information, key refresh, user-plane tunnels. */

    /* Status display and statistics. */
    StatusDisplay display; ///< the console's `t` (mode, period, timer: status_*)

    /* Measurement configuration, measurement reports, carrier aggregation. */

    /* Handover preparation, command, execution and control. */
    HandoverTimers ho_timers; ///< relocation timer durations, ms

    /* NGAP interface management, UE signalling and PDU sessions. */
    LteHashMap *ng_ul_ep_map;        ///< PDU sessions by uplink GTP-U endpoint (GtpEndpoint key)
    uint32_t ng_5qi_flows[256];      ///< QoS flows admitted per 5QI

    /* NB-IoT RRC and the core network. */

    /* NB-IoT random access, uplink results and paging. */

    /* S1 handover and handover data forwarding. */
    void (*s1_path_switch_done)(void *opaque, struct LteUeCtx *ue, int ok); ///< X2 side, or null
    void *s1_path_switch_done_opaque;

    /* X2AP interface management, X2 handover, load information. */
    struct X2apHost *x2ap_host; ///< what X2AP knows of the base station (owned), or null

    /* Remote-API cell commands, configuration report, paging and UE procedure commands. */

    /* XnAP interface management, Xn handover, NG handover. */
    struct XnapHost *xnap_host; ///< what XnAP knows of the base station (owned), or null

    /* Operator commands for the associations. */

    /* M2AP and MBMS control. (block: m2) */

    /* LPPa and NRPPa positioning. (block: pos) */
    int32_t ecid_meas_counter; ///< last eNB/RAN UE measurement id given, 0..15

    /* (block: air) */
    int64_t s72_start;     ///< common first slot of the split 7.2 ports (under start_mutex)
    int32_t s72_arrived;   ///< split 7.2 ports that saw their first slot (under start_mutex)
    uint8_t s72_start_set; ///< s72_start is valid

    /* (block: data) */

    /* (block: rrc) */

    /* (block: s1) */

    /* (block: mob) */

    /* (block: nb) */

    /* (block: stats) */

    /* (block: ltem) */

    /* (block: ntn) */

    /* (block: ng5gc) */

    /* (block: xnho) */

    /* (block: svc) */

    /* (block: nbleft) */

    /* (block: nrsync) */

    /* (block: tsan) */

    /* (block: brdl) */

    /* (block: brcom) */
} EnbCtx;

/// Builds the base station. @p trx the radio host; @p trx_params unused;
/// @p cfg the parsed configuration (outlives the base station).
/// Configuration errors end the process. @return the record, or null when
/// it cannot be allocated or a split 7.2 port's packet configuration cannot
/// be read.
EnbCtx *lte_enb_init(TrxDriverState *trx, void *trx_params, EnbConfig *cfg);

/// Stops the cells and frees everything lte_enb_init() made, then the
/// record. Null is accepted.
void lte_enb_end(EnbCtx *enb);

/// Every NR secondary-cell-group candidate of the LTE cells must be an NR
/// cell of the base station; one that is not ends the process with
/// "Could not find NR cell ID 0x%x" (status 1).
void enb_resolve_nr_scg_cells(EnbCtx *enb);

/// Sets the engine state to stop, raises every RF port's stop flag.
void enb_stop_cells(EnbCtx *enb);

#ifdef __cplusplus
}
#endif
