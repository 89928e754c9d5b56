/// Remote-API messages that act on one UE: PDCCH order for random access,
/// uplink RLC drop rate, split-bearer DL ratio, PSCell change, release of the
/// secondary cell group, SCell activation and deactivation, and the
/// logged-measurement configuration. Main thread (COM_CALL_MAIN) only; every
/// failure is an error text in the reply and changes nothing.
#pragma once

#include "api/com.h"
#include "common/asn1/lte_rrc.h"
#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Kinds of a logged-measurement configuration ("type").
enum {
    LOGGED_MEAS_PERIODICAL = 0,
    LOGGED_MEAS_OUT_OF_COVERAGE = 1,
    LOGGED_MEAS_L1 = 2,
};

/// Threshold kinds of an L1 logging event.
enum {
    LOGGED_MEAS_RSRP = 0,
    LOGGED_MEAS_RSRQ = 1,
    LOGGED_MEAS_SINR = 2,
};

/// The values of `rrc_logged_meas_config`; enumerated values are indices
/// into the request's lists.
typedef struct LoggedMeasParams {
    uint8_t plmn[3];
    uint32_t trace_id;                    ///< 24 bits
    uint16_t trace_recording_session_ref; ///< 16 bits
    uint8_t tce_id;
    int32_t logging_duration; ///< index of 10, 20, 40, 60, 90, 120 min
    int32_t logging_interval; ///< index in the UE RAT's list
    int32_t early_meas_indication;
    int32_t type;           ///< LOGGED_MEAS_PERIODICAL ...
    int32_t threshold_kind; ///< LOGGED_MEAS_RSRP ...
    int32_t threshold;      ///< as sent (value + offset)
    int32_t hysteresis;     ///< 0 .. 30
    int32_t time_to_trigger; ///< index of 0, 40, 64 ... 5120 ms
} LoggedMeasParams;

/// Reads the values of a request for an LTE (@p nr 0) or NR UE.
/// @return 0, or -1 with the error recorded on @p msg or, for a missing
///         threshold, its text in @p err
int logged_meas_params_read(const JSONValue *msg, int nr, LoggedMeasParams *p, const char **err);
/// Fills @p msg (zeroed by the caller) with a LoggedMeasurementConfiguration
/// -r10 of @p p; @p time_s is the absolute time (seconds since the epoch,
/// broken down as UTC). Free the contents with asn1_free_contents().
/// @return 0, or -1 when out of memory
int lte_logged_meas_config_build(LteRrc_DL_DCCH_Message *msg, const LoggedMeasParams *p,
                                 int64_t time_s);

void enb_com_pdcch_order_prach(ComRequest *req, int type);
void enb_com_rlc_drop_rate(ComRequest *req, int type);
/// `mr_dc_split_dl_ratio_change` and `en_dc_split_dl_ratio_change`.
void enb_com_split_dl_ratio_change(ComRequest *req, int type);
void enb_com_nr_pscell_change(ComRequest *req, int type);
void enb_com_mr_dc_scg_release(ComRequest *req, int type);
void enb_com_scells_act_deact(ComRequest *req, int type);
void enb_com_rrc_logged_meas_config(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
