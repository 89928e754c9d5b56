/// The X2AP view of the base station: its identity and a description of its
/// LTE cells and NB-IoT anchor carriers with their E-UTRA neighbours, built
/// once the cells exist and installed in the network context before the
/// associations start; the settling of the UEs of a lost or reset X2
/// association; the GU group list rebuilt whenever the MMEs' served
/// GUMMEIs change.
#pragma once

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "network/s1ap.h"
#include "network/x2ap.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Builds the host record of @p enb (kept in the base station), installs it
/// in the network context and hooks the GU group list to @p s1 (may be null).
void enb_x2ap_host_init(EnbCtx *enb, const EnbConfig *cfg, S1apHost *s1);
/// Frees a host record that enb_x2ap_host_init() made (after the network
/// has ended); null is accepted.
void enb_x2ap_host_free(X2apHost *host);

/// The base station's LTE cell with the 28-bit identity @p cell_id when
/// @p plmn is the base station's own PLMN, else null.
struct LteCell *enb_find_cell_by_ecgi(EnbCtx *enb, const uint8_t plmn[3], uint32_t cell_id);

/// UE Context Release to the source of the UE's X2 handover (the peer's id
/// as old, the local id as new) on the UE's stream; without a set-up
/// association "no X2 connection to send UE context release\n" is logged.
void x2ap_send_ue_context_release(LteUeCtx *ue);
/// Handover Cancel for the UE's X2 handover; @p reason HO_CANCEL_*: 1
/// trelocprep-expiry, 2 tx2relocoverall-expiry, other unspecified.
void enb_send_x2ap_handover_cancel(LteUeCtx *ue, int reason);
/// Hooks the end of the path switch after an X2 handover: UE Context
/// Release to the source, then the UE leaves the association.
void enb_x2ap_path_switch_install(EnbCtx *enb);

/// The UE's X2 link is dropped (the UE context is going away).
void enb_x2ap_ue_end(LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
