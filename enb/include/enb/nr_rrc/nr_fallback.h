/// NR UEs leaving for E-UTRA: the handover towards an E-UTRA neighbour
/// through the AMF (NGAP Handover Required of type fivegs-to-eps, the
/// E-UTRA HandoverPreparationInformation of the NR UE, the E-UTRA
/// HandoverCommand delivered in MobilityFromNRCommand), and the fallbacks
/// that use it or a release with redirection: EPS fallback of an IMS voice
/// call, emergency fallback, redirection to a carrier.
///
/// A UE whose IMS voice flow could not be set up on NR is marked for EPS
/// fallback (eps_fb_pending); the deferred core-network procedure runner
/// starts the fallback once the running procedure has been answered, with
/// the cell's `eps_fallback_preferred_method` (1 handover, 2 redirection).
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;
typedef struct LteNcell LteNcell;
typedef struct NrRrc_MeasObjectToAddMod NrRrc_MeasObjectToAddMod;
typedef struct NrRrc_MeasResults NrRrc_MeasResults;

/// Fallback modes of a target (enb_nr_fallback_to_cell()).
enum {
    NR_FALLBACK_HANDOVER = 1,   ///< handover when possible, else redirection
    NR_FALLBACK_REDIRECTION = 2 ///< redirection only
};

/* ---- Handover towards E-UTRA ---- */

/// The first E-UTRA neighbour of @p ue's cell with @p pci on @p dl_earfcn,
/// or null.
LteNcell *nr_ue_find_eutra_ncell(NrUeCtx *ue, int pci, int dl_earfcn);

/// Starts the handover of @p ue towards the E-UTRA neighbour (@p pci,
/// @p dl_earfcn) of its cell, which must be a handover target: NGAP
/// Handover Required of type fivegs-to-eps.
/// @param fallback the handover is a voice fallback (time-critical cause,
///        IMSvoiceEPSfallbackfrom5G in the container)
/// @return 0; -1 no such neighbour, no AMF context, or nothing sent; -3 a
///         home eNB neighbour (no target identity); nothing is done (-1)
///         while the UE is in a handover or has no established bearer
int nr_start_handover_to_eutra(NrUeCtx *ue, int pci, int dl_earfcn, int fallback);

/// The E-UTRA HandoverPreparationInformation of @p ue for an EPS target:
/// its capability containers (E-UTRA, NR and MR-DC ones, with the E-UTRA
/// RAT types); no AS configuration, which only a handover inside E-UTRA
/// carries.
/// @param[out] out the UPER encoding (asn1_free), owned by the caller
/// @return its length, or -1
int set_as_config_nr_eutra(NrUeCtx *ue, uint8_t **out);

/// Delivers an E-UTRA HandoverCommand to the source UE @p ue in
/// MobilityFromNRCommand (targetRAT-Type eutra, its handoverCommandMessage,
/// @p nas as nas-SecurityParamFromNR, voiceFallbackIndication-r16 for a
/// voice fallback of a UE that supports it); the bearers but SRB1 stop and
/// the overall relocation timer starts.
/// @return 0 sent; -1 when the container does not decode (the handover is
///         then cancelled)
int nr_ho_command_to_ue_eutra(NrUeCtx *ue, const uint8_t *data, int len, const uint8_t *nas,
                              int nas_len);

/* ---- Fallbacks ---- */

/// Whether the cell of @p ue has an EPS fallback target.
int nr_ue_has_eps_fallback_target(const NrUeCtx *ue);

/// Marks @p ue for EPS fallback: one of its flows is IMS voice that NR
/// does not carry for it.
void nr_ue_mark_eps_fallback(NrUeCtx *ue);

/// Notes the E-UTRA carrier of a MeasurementReport of @p ue that lists
/// E-UTRA cells (@p mo the measObject its measId names): a fallback may
/// then hand the UE over there.
void nr_ue_note_eutra_meas(NrUeCtx *ue, const NrRrc_MeasObjectToAddMod *mo,
                           const NrRrc_MeasResults *res);

/// Sends @p ue to the E-UTRA neighbour @p n, on its carrier in a band the
/// UE supports: by handover when @p mode is NR_FALLBACK_HANDOVER, the UE
/// has an active bearer, the neighbour is a handover target and the UE
/// measured that carrier (or reaches it in another band than the
/// configured one); else by a release with redirection to that carrier
/// (cause redirection), which a voice fallback may use only when the AMF
/// declared redirection for voice EPS fallback possible.
/// @param voice the fallback is for voice
/// @return 0, or -1 when neither could start (no usable carrier, a
///         handover running, a voice redirection not allowed)
int enb_nr_fallback_to_cell(NrUeCtx *ue, const LteNcell *n, int mode, int voice);

/// EPS fallback towards the cell's `eps_fallback_target` with the cell's
/// method (redirection when @p redirect_only). @return 0 or -1
int enb_nr_eps_fallback(NrUeCtx *ue, int redirect_only);

/// Emergency fallback towards the cell's `emergency_fallback_target` with
/// the cell's method (redirection when @p redirect_only). @return 0 or -1
int enb_nr_emergency_fallback(NrUeCtx *ue, int redirect_only);

/// Sends @p ue to the E-UTRA neighbour (@p pci, @p earfcn): with @p blind
/// by a release with redirection, else by handover (the neighbour must be
/// a handover target, the UE not in handover and with an active bearer).
/// @return 0 or -1
int enb_nr_redirect_to_arfcn(NrUeCtx *ue, int pci, int earfcn, int blind);

#ifdef __cplusplus
}
#endif
