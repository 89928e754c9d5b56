/// RRC connection reconfiguration of a connected LTE UE outside handover:
/// one entry point that takes a reason code, takes a transaction slot,
/// builds the parts of the message the reason calls for (dedicated
/// configuration, SRB2, DRB lists, NAS PDUs, SPS, SCell lists), records what
/// changed in the slot's options for the completion and sends the message.
///
/// Threading: main thread only.
#pragma once

#include "common/asn1.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeRrcTransaction UeRrcTransaction;
typedef struct LteRrc_RRCConnectionReconfiguration_r8_IEs
        LteRrc_RRCConnectionReconfiguration_r8_IEs;

/// Reason of a reconfiguration, kept in its transaction (UeRrcTransaction::reason).
/// Values above RRC_RECONF_PSCELL_CHANGE are handled as bearer-only changes.
typedef enum RrcReconfReason {
    RRC_RECONF_NONE = 0,            ///< nothing of its own
    RRC_RECONF_INITIAL = 1,         ///< first configuration after security
    RRC_RECONF_REESTABLISHMENT = 2, ///< after a connection re-establishment
    RRC_RECONF_HANDOVER = 3,        ///< handover command (bearer lists only here)
    RRC_RECONF_RESUME = 4,          ///< the UE is back from the stopped state
    RRC_RECONF_CN_BEARERS = 5,      ///< core-network bearer set-up, modify or release
    RRC_RECONF_MEAS_GAP = 6,        ///< measurement gap switched
    RRC_RECONF_RSTD_GAP = 7,        ///< RSTD measurement gap started or stopped
    RRC_RECONF_MANUAL = 8,          ///< pending manual changes
    RRC_RECONF_ECID = 9,            ///< E-CID measurement started or stopped
    RRC_RECONF_SCELL = 10,          ///< SCell release and addition
    RRC_RECONF_SCG_FAILURE = 11,    ///< SCG failure recovery
    RRC_RECONF_SCG_CGC = 12,        ///< NR cell-group configuration of the SCG
    RRC_RECONF_DRB_CG_CHANGE = 13,  ///< DRBs move between cell groups
    RRC_RECONF_SCG_MEAS = 14,       ///< NR measurement configuration of the SCG
    RRC_RECONF_PSCELL_CHANGE = 15,  ///< PSCell change
} RrcReconfReason;

/// Pending manual-change flags of a UE (LteUeCtx::manual_change_flags).
enum {
    UE_MANUAL_CQI = 0x01,      ///< CQI reporting rebuilt
    UE_MANUAL_TM = 0x02,       ///< new transmission mode (LteUeCtx::manual_tm)
    UE_MANUAL_NR_CGC = 0x04,   ///< NR peer: its CellGroupConfig
    UE_MANUAL_MEAS = 0x10,     ///< measurement configuration or gap
    UE_MANUAL_SIB1_DED = 0x20, ///< SIB1 dedicated
};

/// Sends an RRCConnectionReconfiguration of @p reason: takes the first free
/// transaction slot (kind 4, start time stamped) and builds and sends the
/// message in it (enb_send_rrc_connection_reconfiguration3()). An NB-IoT UE
/// without DRB support gets nothing (the slot is freed again). With all four
/// slots busy "Could not send RRC reconfiguration" is logged at error level
/// and nothing is sent; the caller is not told.
void enb_send_rrc_reconfiguration(UECommon *ue, int reason);

/// Gives the positioning (RSTD) gap of an LTE UE, 6 ms every 40 ms at its
/// PRS offset, to the UE's NR secondary cell group, which schedules nothing
/// in it.
void ue_give_rstd_gap_to_scg(LteUeCtx *ue);

/// Ends the positioning gap: the NR secondary cell group schedules in it
/// again.
void ue_stop_rstd_gap(UECommon *ue);
/// enb_send_rrc_reconfiguration() with the reason kept on the UE after the
/// security activation (1 after a set-up, 2 after a re-establishment).
void ue_resend_rrc_reconfiguration(UECommon *ue);
/// A UE back from the stopped state: every serving cell's pending CQI value
/// and scheduling mark are cleared and its CQI state re-initialised; the
/// PCell's DL GBR load is recomputed when the UE has a DL GBR. A pending
/// reason-4 reconfiguration is rebuilt in its own slot, else a new slot is
/// taken; with all slots busy nothing is sent and nothing is logged.
void ue_resume_rrc_reconfiguration(LteUeCtx *ue);
/// Builds, records and sends the reconfiguration of @p reason in slot @p t
/// (already of kind 4). When nothing is to be said the slot is freed (kind
/// 0, reason 0). When the bearer lists cannot be built the slot is freed,
/// the running core-network procedure is answered (Initial Context Setup
/// Failure with radio-resources-not-available, or the E-RAB Setup Response
/// with its failed list) and the next deferred procedure starts. The
/// outcome is only visible through the slot and the UE state.
void enb_send_rrc_connection_reconfiguration3(LteUeCtx *ue, UeRrcTransaction *t, int reason);

/// Marks present the nonCriticalExtension chain of the message up to
/// RRCConnectionReconfiguration-v1530-IEs (dedicatedInfoNASList-r15).
void rrc_reconf_set_ext_chain_v1530(LteRrc_RRCConnectionReconfiguration_r8_IEs *r8);

#ifdef __cplusplus
}
#endif
