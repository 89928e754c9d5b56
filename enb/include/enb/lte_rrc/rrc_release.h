/// RRC connection release of EPC-connected LTE and NB-IoT UEs: the release
/// trigger (through the MME's UE Context Release Request or locally), the
/// release with redirection, the user inactivity timer, the guard of the
/// release request, and the operator commands `rrc_cnx_release` (console
/// and remote API).
///
/// Threading: main thread only.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/timer.h"
#include "network/s1ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct CnNode CnNode;

/// A redirection for the next RRCConnectionRelease of a UE.
typedef struct RrcRedirect {
    uint8_t mps_priority;  ///< MPS priority indication
    uint8_t form_v9e0;     ///< @p info is a RedirectedCarrierInfo-v9e0, else RedirectedCarrierInfo
    const void *info;      ///< the ASN.1 value (borrowed)
} RrcRedirect;

/// Starts the release of an EPC UE (LTE or NB-IoT): nothing while the UE's
/// removal timer or release-command guard runs; otherwise the inactivity
/// timer stops and the UE is released locally (no core-network context, or
/// target of an X2 handover not yet arrived) or through S1AP UE Context
/// Release Request with the cause {@p cause_group, @p cause_value} of S1AP
/// Cause (the request arms the 2000 ms guard).
/// @return 1 when a release was started, 0 when nothing was done
int enb_trig_connection_release(UECommon *ue, int cause_group, int cause_value);
/// Release with redirection: the UE keeps a copy of @p redirect (null
/// clears it) for its RRCConnectionRelease, then enb_trig_connection_release()
/// with cs-fallback-triggered (@p csfb) or release-due-to-eutran-generated-reason.
/// @return the result of the release
int ue_release_with_redirect(UECommon *ue, const RrcRedirect *redirect, int csfb);
/// Expiry of the user inactivity timer (TimerFn, the UE as opaque). While
/// the UE's extended connected time runs, it only moves to that time's end.
void ue_inactivity_timer_cb(void *opaque, Timer *t);
/// Extended-ConnectedTime given by the AMF: the UE stays connected for
/// @p seconds from now whatever its inactivity (0 ends that time).
void ngap_set_extended_connected_time(UECommon *ue, int seconds);
/// Expiry of the release-command guard (TimerFn, the UE as opaque): the MME
/// did not answer the UE Context Release Request; the UE is released locally.
void ue_release_command_timeout_cb(void *opaque, Timer *t);
/// Frees the redirection and idle-mode mobility copies an LTE UE keeps.
void ue_release_redirect_free(UECommon *ue);

/// Console command `rrc_cnx_release` RAN_UE_ID [redirect type].
int enb_mon_rrc_cnx_release(MonCtx *mon, int argc, char **argv);
/// Remote-API message `rrc_cnx_release` (ComHandlerFn, the base station as
/// opaque).
void enb_com_rrc_cnx_release(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
