/// Completion of an RRC connection reconfiguration: the UE's
/// RRCConnectionReconfigurationComplete closes the reconfiguration's
/// transaction slot; what the message changed takes effect on the base
/// station's side (physical and MAC settings, SPS, measurement
/// configuration), the core-network procedure that waited for the radio
/// configuration is answered and the next queued one starts.
///
/// Threading: main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteRrc_RRCConnectionReconfigurationComplete
        LteRrc_RRCConnectionReconfigurationComplete;
typedef struct LteRrc_RRCConnectionReconfigurationComplete_NB
        LteRrc_RRCConnectionReconfigurationComplete_NB;

/// Handles an RRCConnectionReconfigurationComplete: @p msg for an LTE UE,
/// @p nb_msg (and no @p msg) for an NB-IoT UE, for which only the
/// core-network steps run. A transaction identifier that names no
/// reconfiguration slot is ignored.
void enb_recv_rrc_connection_reconfiguration_complete(
        UECommon *ue, const LteRrc_RRCConnectionReconfigurationComplete *msg,
        const LteRrc_RRCConnectionReconfigurationComplete_NB *nb_msg);

#ifdef __cplusplus
}
#endif
