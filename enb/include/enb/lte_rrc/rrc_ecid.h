/// E-CID positioning measurements of a connected UE (TS 36.455 8.2.1,
/// TS 38.455 8.2.1): the per-UE context a positioning server's E-CID
/// Measurement Initiation creates, the measurement identities the
/// measurement configuration registers for it, the recognition and storing
/// of the UE's E-CID measurement reports, the report timer and the end of
/// the measurement. The LPPa and NRPPa messages are built by the
/// positioning procedures (enb/pos/pos.h).
///
/// Threading: main thread only (RRC, S1AP/NGAP handlers, the main wheel).
#pragma once

#include "common/asn1/lte_rrc.h"
#include "common/timer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteUeCtx LteUeCtx;

/// E-CID context states.
enum {
    ECID_STATE_IDLE = 0,     ///< created or reset, reconfiguration not yet sent
    ECID_STATE_STOPPING = 1, ///< the removing reconfiguration is due
    ECID_STATE_RUNNING = 2,  ///< measurements configured, reports expected
};

/// MeasurementQuantitiesValue bits of EcidCtx::meas_quantities_bmp.
enum {
    ECID_MEAS_CELL_ID = 0,
    ECID_MEAS_AOA = 1,
    ECID_MEAS_TA1 = 2,
    ECID_MEAS_TA2 = 3,
    ECID_MEAS_RSRP = 4,
    ECID_MEAS_RSRQ = 5,
    ECID_MEAS_SS_RSRP = 6,
    ECID_MEAS_SS_RSRQ = 7,
    ECID_MEAS_CSI_RSRP = 8,
    ECID_MEAS_CSI_RSRQ = 9,
};

enum {
    ECID_PERIODICITY_COUNT = 13,  ///< MeasurementPeriodicity ms120 .. min60
    ECID_MEAS_MAX = 64,           ///< registered measurements (one per measId at most)
    ECID_RESULTS_MAX = 64,        ///< neighbour or inter-RAT results kept
    ECID_REPORT_MARGIN_MS = 1000, ///< report timer beyond the periodicity
    ECID_MEAS_ID_MAX = 15,        ///< base-station measurement ids cycle 1..15
};

/// One measured cell.
typedef struct EcidResult {
    int32_t pci;
    int32_t carrier;     ///< EARFCN, or NR-ARFCN for an inter-RAT result
    int32_t tac;         ///< -1 unknown
    uint8_t cgi_present; ///< plmn and cell_id are known
    uint8_t plmn[3];     ///< internal PLMN
    uint64_t cell_id;    ///< 28 bits (E-UTRA) or 36 bits (NR)
    uint8_t rsrp_present, rsrq_present;
    int32_t rsrp; ///< RSRP-Range (or SS-RSRP range for NR)
    int32_t rsrq; ///< RSRQ-Range (or SS-RSRQ range for NR)
} EcidResult;

/// One E-CID measurement of the UE's configuration: copies of its
/// measurement object (MeasObjectEUTRA, or MeasObjectNR-r15 for the NR
/// neighbour item) and of its ReportConfigToAddMod.
typedef struct EcidMeas {
    void *meas_object;   ///< LteRrc_MeasObjectEUTRA or LteRrc_MeasObjectNR_r15 (owned)
    void *report_config; ///< LteRrc_ReportConfigToAddMod (owned)
    uint8_t extended;    ///< the object id is above 32 (extension list)
    uint8_t nr;          ///< meas_object is a MeasObjectNR-r15
} EcidMeas;

/// A UE's E-CID measurement (LteUeCtx::ecid_ctx), owned by the UE context.
typedef struct EcidCtx {
    LteUeCtx *ue;                 ///< owner
    int32_t state;                ///< ECID_STATE_*
    uint32_t routing_id;          ///< LPPa: S1AP Routing-ID of the answers
    uint8_t *nr_routing_id;       ///< NRPPa: owned copy of the NGAP Routing ID, or null
    int32_t nr_routing_id_len;    ///< its octets
    int32_t transaction_id;       ///< of the initiation request
    int32_t server_meas_id;       ///< E-SMLC / LMF UE measurement id, -1 until read
    int32_t ran_meas_id;          ///< eNB / RAN UE measurement id, 1..15
    uint8_t periodic;             ///< 0 onDemand
    uint8_t inter_rat_req;        ///< inter-RAT results asked for
    uint8_t wlan_req;             ///< WLAN results asked for
    uint8_t gaps;                 ///< the measurement asked for gaps
    int32_t periodicity;          ///< MeasurementPeriodicity index 0..12
    uint32_t meas_quantities_bmp; ///< bit n: MeasurementQuantitiesValue n asked for
    Timer report_timer;           ///< main wheel: the report is due
    EcidResult *mr;               ///< serving cell (owned), or null
    int32_t ncell_count;
    EcidResult *ncells; ///< ECID_RESULTS_MAX entries (owned), or null
    int32_t inter_rat_count;
    EcidResult *inter_rat;   ///< ECID_RESULTS_MAX entries (owned), or null
    int32_t rx_tx_time_diff; ///< ue-RxTxTimeDiffResult-r9, -1 none
    int32_t current_sfn;     ///< currentSFN-r9 with it
    int32_t reg_count;
    EcidMeas reg[ECID_MEAS_MAX]; ///< registered measurements
    int32_t exp_count;
    EcidMeas exp[ECID_MEAS_MAX]; ///< expected ones, not reported since the last report
} EcidCtx;

/// Report period in ms of a MeasurementPeriodicity index; other indexes
/// count as 3600000.
int ecid_periodicity_ms(int index);

/// A new context in state idle for @p ue: server measurement id -1, no
/// Rx-Tx difference, base-station measurement id the base station's next
/// one (1..15, then 1 again), report timer initialised on the main wheel.
/// The caller installs it in LteUeCtx::ecid_ctx (after freeing an older one)
/// or frees it with ecid_ctx_free(). @return the context, or null
EcidCtx *ecid_ctx_new(EnbCtx *enb, LteUeCtx *ue, uint32_t routing_id, int transaction_id);
/// Frees a context that is not installed (null accepted).
void ecid_ctx_free(EcidCtx *ctx);

/// Starts the measurement: state idle; unless an RRC transaction carries an
/// unconfirmed measurement configuration (the completion calls again), an
/// RRCConnectionReconfiguration (reason E-CID) adds the measurements, the
/// state becomes running and the expected reports are prepared.
void ue_ecid_start_meas(LteUeCtx *ue);
/// Stops it: state stopping; unless a measurement configuration is pending,
/// a reconfiguration removes the measurements and the context is freed.
void ue_ecid_stop_meas(LteUeCtx *ue);
/// After a rebuilt measurement configuration: the timer stops; a stopping
/// context is freed, otherwise its results are cleared, it goes back to idle
/// and the expected reports are prepared again.
void ue_ecid_meas_config_reset(LteUeCtx *ue);
/// Frees the UE's context (nothing is sent) and clears ecid_ctx.
void ue_ecid_ctx_free(LteUeCtx *ue);
/// Carries out a pending start (idle) or stop (stopping) once the UE has
/// confirmed its reconfiguration.
void ue_ecid_reconf_complete(LteUeCtx *ue);
/// 1 when one of the UE's reconfiguration transactions holds a measurement
/// configuration the UE has not confirmed.
int ue_meas_config_pending(const LteUeCtx *ue);

/// Registers the measId linking @p meas_object_id and @p report_config_id
/// of the MeasConfig being built (both must exist).
void enb_set_ecid_meas_id(EcidCtx *ctx, const LteRrc_MeasConfig *mc, int meas_object_id,
                          int report_config_id);
/// Empties the registered list (a new configuration is being built).
void ecid_ctx_clear_registered(EcidCtx *ctx);
/// The report timer at now + periodicity + 1000 ms; the expected list
/// becomes a copy of the registered one.
void enb_init_expected_ecid_rrc_reconf(LteUeCtx *ue);
/// 1 when the reported measurement is expected (the entry is removed).
/// @p meas_object is a MeasObjectEUTRA, or a MeasObjectNR-r15 when @p nr
/// is set.
int enb_recv_ecid_meas_id(EcidCtx *ctx, const void *meas_object, int nr, int extended,
                          const LteRrc_ReportConfigToAddMod *report_config);
/// Stores the results of a report of the object on @p carrier; sends the
/// report when no further one is expected.
void ue_ecid_store_meas_results(LteUeCtx *ue, const LteRrc_MeasResults *r, int carrier);
/// Sends what is stored (LPPa for an EPC UE, NRPPa for a 5GC UE).
void ue_ecid_report_send(LteUeCtx *ue, int stop_after);
/// Frees the stored results.
void ue_ecid_clear_results(LteUeCtx *ue);
/// Report timer callback (opaque: the context).
void ue_ecid_report_timer_cb(void *opaque, Timer *t);

/// Timing advance report value 0..7690 (TS 36.133 10.3) of an eNB plus UE
/// Rx-Tx time difference of @p ts_sum Ts.
int ecid_ta_map(int64_t ts_sum);
/// Type 1: the UE's Rx-Tx difference plus the eNB's, mapped.
int ecid_ta_type1(const LteUeCtx *ue);
/// Type 2: the eNB Rx-Tx difference of the random access, mapped.
int ecid_ta_type2(const LteUeCtx *ue);
/// The UE Rx-Tx time difference report value (0..4095) in Ts.
int64_t ecid_ue_rxtx_ts(int report);

#ifdef __cplusplus
}
#endif
