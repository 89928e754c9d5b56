/// UE information: the UEInformationRequest that fetches the UE's RACH,
/// radio-link-failure, logged-measurement, connection-establishment-failure,
/// mobility-history, idle-mode-measurement and coarse-location reports, sent
/// automatically after connection set-up and re-establishment or on operator
/// request (console and remote-API command "rrc_ue_info_req"). The key
/// refresh of a bearer whose PDCP COUNT is close to wrapping, and the reset
/// of the handover transfer marks of a UE's bearers.
///
/// Threading: main thread only.
#pragma once

#include "api/com.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct MonCtx MonCtx;
typedef struct Rb Rb;
typedef struct Rbs Rbs;

/// Request bits (the console's "req_mask").
enum {
    UE_INFO_REQ_RACH = 0x01,       ///< rach-ReportReq-r9
    UE_INFO_REQ_RLF = 0x02,        ///< rlf-ReportReq-r9
    UE_INFO_REQ_LOG_MEAS = 0x04,   ///< logMeasReportReq-r10
    UE_INFO_REQ_CONN_EST = 0x08,   ///< connEstFailReportReq-r11
    UE_INFO_REQ_MOB_HIST = 0x10,   ///< mobilityHistoryReportReq-r12
    UE_INFO_REQ_IDLE_MEAS = 0x20,  ///< idleModeMeasurementReq-r15
    UE_INFO_REQ_COARSE_LOC = 0x80, ///< coarseLocationReq-r17
};

/// Sends a UEInformationRequest-r9 with the requests of @p bits
/// (UE_INFO_REQ_*) on SRB1, ciphered, rrc-TransactionIdentifier 0 (no
/// transaction slot). rach-ReportReq-r9 is true only when the UE announced
/// RACH-report support. @return 0, or -1 when the UE is not connected with
/// AS security active, or is not an LTE UE
int enb_send_ue_information_request(UECommon *ue, int bits);

/// Console command "rrc_ue_info_req eNB_UE_ID req_mask" (C notation numbers).
int enb_mon_rrc_ue_info_req(MonCtx *mon, int argc, char **argv);
/// Remote-API message "rrc_ue_info_req" {"enb_ue_id", "req_mask"}.
void enb_msg_rrc_ue_info_req(ComRequest *req, int type);

/// The PDCP notification that the COUNT of @p rb is close to wrapping
/// (RbsEventFn of the UE's bearer set, the UE as opaque): K_eNB is refreshed
/// by an intra-cell handover when possible, else the connection is released.
void ue_pdcp_count_wrap_cb(void *opaque, Rb *rb, Rbs *rbs);

/// Clears the handover transfer marks of every E-RAB and PDU session of the
/// UE and of the QoS flows of its PDU sessions.
void ue_reset_bearer_flags(UECommon *ue);

#ifdef __cplusplus
}
#endif
