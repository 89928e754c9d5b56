/// NR UE capabilities: the UE capability containers an NR UE context keeps
/// (from UECapabilityInformation, from the core network or from an LTE
/// context), the decoding of UE-NR-Capability into the compact record
/// NrUeCaps that schedulers and builders read without ASN.1, the band
/// combinations with their feature sets resolved, the RedCap kind of a UE,
/// the NR-DC band-combination check and the per-band feature-set printers of
/// the operator's UE listing.
///
/// A cell with `forced_ue_nr_cap` replaces every UE's NR capability by that
/// value. Decoding errors and inconsistent lists are logged on the UE's RRC
/// log and leave the affected lists empty; a UE is never refused for them.
///
/// Main thread only.
#pragma once

#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrRrc_UE_CapabilityRAT_ContainerList NrRrc_UE_CapabilityRAT_ContainerList;
typedef struct NrRrc_UE_CapabilityRAT_Container NrRrc_UE_CapabilityRAT_Container;
typedef struct NrRrc_Phy_Parameters NrRrc_Phy_Parameters;

/// RedCap kinds of nr_ue_set_redcap_type().
enum {
    NR_REDCAP_KIND_REDCAP = 1,
    NR_REDCAP_KIND_EREDCAP = 2,
};

/* ---- The capability record ---- */

/// A zeroed free-standing capability record (the NR part of an LTE UE, a
/// parse before a context exists); null when memory runs out.
NrUeCaps *nr_ue_caps_ctx_new(void);
/// Frees the band-combination lists, the E-UTRA band list and the paging
/// copy of @p caps and clears their counts (the record itself stays).
void nr_ue_caps_release(NrUeCaps *caps);
/// Frees the DL and UL feature-set summaries of @p caps and clears their
/// counts.
void nr_ue_caps_release_fs(NrUeCaps *caps);
/// nr_ue_caps_release() and nr_ue_caps_release_fs(), then frees @p caps
/// (from nr_ue_caps_ctx_new()); null is allowed.
void nr_caps_ctx_free(NrUeCaps *caps);
/// Frees what the capability state of @p ue owns (the record's lists and
/// the stored containers); part of the release of the context.
void nr_ue_caps_free(NrUeCtx *ue);
/// Moves every list of @p ctx into @p caps (whose lists are released
/// first) with the scalar items; @p ctx is left zeroed.
void nr_ue_caps_take(NrUeCaps *caps, NrUeCaps *ctx);

/// Fills the physical-layer flags of @p phy from phy-Parameters @p p; the
/// two CORESET#0 flags of release 18 only when @p release is 10 (release 18
/// or later, or an ignored release).
void nr_ue_set_phy_caps(NrUePhyCaps *phy, const NrRrc_Phy_Parameters *p, int release);

/* ---- Decoding ---- */

/// Decodes the UE-NR-Capability container @p buf / @p len (or the cell's
/// `forced_ue_nr_cap`) into @p caps for @p ue (an NR UE, or an LTE UE whose
/// EN-DC NR cell gives the cell settings). A decoding error logs
/// "NR_UE_NR_Capability: ASN1 decode error" and leaves @p caps untouched.
/// @return 0, or -1 on a decoding error
int nr_parse_ue_nr_capability(NrUeCaps *caps, UECommon *ue, const uint8_t *buf, int len);
/// Parses the first nr container of @p list into the UE's record, resolves
/// the feature sets of its three band-combination lists, logs them and
/// re-runs the capability-dependent settings of the UE.
/// @return 0, or -1 when there is no nr container or it does not decode
int nr_parse_ue_nr_capability_containers(NrUeCtx *ue,
                                         const NrRrc_UE_CapabilityRAT_ContainerList *list);
/// Takes the containers of one UECapabilityInformation (or another source):
/// parses the NR container, merges @p list into the stored list (a RAT
/// already held is replaced, the others appended) and decides whether the
/// capabilities are complete or which RATs remain to be enquired.
void nr_ue_store_capability_containers(NrUeCtx *ue,
                                       const NrRrc_UE_CapabilityRAT_ContainerList *list);
/// Decodes a UERadioAccessCapabilityInformation from the core network: its
/// UE-CapabilityRAT-ContainerList becomes the stored list; the RATs to
/// request are cleared, or set to eutra-nr and eutra when the list holds an
/// eutra container.
/// @return 0, or -1 on a decoding error (nothing changed)
int nr_ue_set_radio_capability(NrUeCtx *ue, const uint8_t *buf, int len);

/// Resolves the feature-set references of every combination of @p combs
/// against the feature-set summaries of @p nr (DL layers and bandwidths per
/// CC, UL layers): an unresolved reference gets the permissive defaults (1
/// layer, no bandwidth) and makes the result -1. @p mrdc is for MR-DC
/// combinations and may be null.
/// @return 0, or -1 when some reference could not be resolved
int nr_caps_resolve_feature_sets(const NrUeCaps *nr, const void *mrdc, BandComb *combs, int count);

/* ---- RedCap ---- */

/// Applies RedCap kind @p kind (NR_REDCAP_KIND_*) to @p ue: DRB limit 8,
/// half duplex on a cell with the half-duplex RedCap option, the DL and UL
/// capability limits of the kind, the RedCap BWP lists; unless @p keep, the
/// PCell's CSI and PUCCH HARQ-ACK resources are rebuilt for the new BWPs.
/// Nothing when the kind is already applied.
/// @return 0, or -1 when the UE's periodic resources are already allocated
/// ("Inconsistent RedCap capabilities for non-RedCap access")
int nr_ue_set_redcap_type(NrUeCtx *ue, int kind, int keep);

/* ---- Band look-ups and checks ---- */

/// The UE's entry for NR band @p band, or null.
const NrUeBandCaps *nr_ue_caps_find_band(const NrUeCaps *caps, int band);
/// enhancedSkipUplinkTxDynamic-v1660 of the cell's band (0 when not listed).
int nr_ue_band_skip_ul_dynamic(const NrUeCtx *ue, const NrCell *cell);
/// enhancedSkipUplinkTxConfigured-v1660 of the cell's band (0 when not listed).
int nr_ue_band_skip_ul_configured(const NrUeCtx *ue, const NrCell *cell);
/// configuredUL-GrantType1-v1650 of the cell's band (0 when not listed).
int nr_ue_band_cg_type1(const NrUeCtx *ue, const NrCell *cell);

/// Whether one of the UE's NR-DC band combinations holds its serving cells
/// and @p nr_cell; with @p check the DL and UL layer counts must fit too.
/// @return nonzero when a combination fits
int nr_ue_check_nrdc_band_comb(NrUeCtx *ue, const NrCell *nr_cell, int check);

/* ---- Printers ---- */

/// The UE's DL feature set for @p band as "MIMO %s, %s MHz, SCS %s kHz"
/// (per-CC layers joined with "/"), "N/A" when the band has no usable
/// feature set. @return the length written into @p buf (NUL-terminated)
int nr_ue_caps_print_fs_dl(char *buf, int size, const NrUeCaps *caps, int band);
/// The UE's UL feature set for @p band as "MIMO %d, %d MHz, SCS %s kHz",
/// or "N/A". @return the length written into @p buf (NUL-terminated)
int nr_ue_caps_print_fs_ul(char *buf, int size, const NrUeCaps *caps, int band);

#ifdef __cplusplus
}
#endif
