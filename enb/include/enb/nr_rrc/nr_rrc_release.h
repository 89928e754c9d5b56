/// RRC connection release of an NR UE (TS 38.331 5.3.8): the RRCRelease
/// message with the redirection and cell reselection priorities the UE
/// keeps for it, the operator's release request, and the removal of the
/// UE once the message has been transmitted.
///
/// enb_send_rrc_connection_release() (enb/lte_mac/drx.h) sends an NR UE's
/// release through enb_send_rrc_release_nr(); the release towards the AMF
/// is enb_trig_connection_release_nr() (enb/ngap/ngap_ue.h).
///
/// Main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// Builds and sends RRCRelease (transaction 0) on SRB1: redirectedCarrierInfo
/// from the UE's kept redirection (voiceFallbackIndication-r16 with it for
/// a voice fallback), cellReselectionPriorities from the UE's
/// kept value or the cell's `rrc_release_cell_reselection_priorities`. The
/// SDU carries confirmation kind RRC_CONFIRM_RELEASE: once it has been
/// transmitted the UE's removal is due. With @p with_suspend the message
/// carries the suspendConfig of the UE's RRC-inactive record
/// (nr_fill_suspend_config()) and confirmation kind RRC_CONFIRM_NR_SUSPEND,
/// which completes the suspension.
void enb_send_rrc_release_nr(NrUeCtx *ue, int with_suspend);

/// The operator's release of @p ue: a given cell-reselection-priorities
/// value (NrRrc_CellReselectionPriorities, copied) replaces the kept one; a
/// given redirection (NrRrc_RedirectedCarrierInfo, copied, with @p mps) is
/// kept, else @p redirect_type >= 0 picks the cell's `rrc_redirect` entry
/// ("Unknown redirect type %d" beyond the table); the release starts with
/// cause redirection (41) when redirected, else user inactivity (20), which
/// suspends a UE that may go to RRC-inactive ("UE cannot be sent in RRC
/// Inactive mode" when @p suspend asks for it and the UE may not), or, for
/// such a UE when @p suspend is 0, NG-RAN generated reason (3) so that it is
/// released; it goes through enb_trig_connection_release_nr().
/// @return 0, or -1 with the error text in @p err (the release still starts)
int enb_nr_release_ue(NrUeCtx *ue, const void *cell_resel_prio, const void *redirect,
                      int redirect_type, int mps, int suspend, char *err, size_t err_size);

/// Keeps @p redirect (NrRrc_RedirectedCarrierInfo, copied; null forgets
/// the kept one) for the next RRCRelease of @p ue, with @p mps and, with
/// @p voice, the voice fallback indication.
void nr_ue_set_release_redirect(NrUeCtx *ue, const void *redirect, int mps, int voice);

/// Frees what the release keeps in the UE (UE removal).
void nr_ue_release_info_free(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
