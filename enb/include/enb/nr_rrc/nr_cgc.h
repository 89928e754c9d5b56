/// The CellGroupConfig of an NR UE (TS 38.331): the master cell group of a
/// standalone UE, or the secondary cell group of a UE that is the SCG side
/// of an MR-DC pair. Every RRC message that carries a cell group gets it
/// from enb_build_nr_cgc(): RRCSetup, RRCReconfiguration, RRCResume, the
/// AS-Config of a handover preparation.
///
/// The build reason is the reconfiguration reason of the UE (shared with
/// LTE) extended by three values used only here; it decides which parts are
/// (re)built. The caller owns the returned value, encodes it with
/// rrc_encode_pdu() and frees it with asn1_free_value(). Every allocation
/// comes from the ASN.1 allocator.
///
/// Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;

/// Build reasons of enb_build_nr_cgc(): the reconfiguration reasons, and
/// 16..18 of this builder only.
enum {
    NR_CGC_COMMON = 0,          ///< the common part only
    NR_CGC_SETUP = 1,           ///< full configuration of RRCSetup
    NR_CGC_REEST = 2,           ///< after re-establishment (delta against the old one)
    NR_CGC_HO = 3,              ///< reconfiguration with sync (delta)
    NR_CGC_PERIODIC = 4,        ///< periodic UL resources re-placed
    NR_CGC_BEARERS = 5,         ///< core-network bearer procedure
    NR_CGC_RLC_ONLY_6 = 6,      ///< cellGroupId and RLC bearer lists only
    NR_CGC_RLC_ONLY_7 = 7,      ///< cellGroupId and RLC bearer lists only
    NR_CGC_PENDING = 8,         ///< the pending-reconfiguration record
    NR_CGC_RLC_ONLY_9 = 9,      ///< cellGroupId and RLC bearer lists only
    NR_CGC_SCELL_CHANGE = 10,   ///< SCell release and addition
    NR_CGC_SCG_RECOVERY = 11,   ///< SCG UE after an SCG failure
    NR_CGC_PERIODIC_IDX = 12,   ///< as 4, with servCellIndex
    NR_CGC_QUEUED_BEARERS = 13, ///< as 1 without radio bearer, else as 6
    NR_CGC_RLC_ONLY_14 = 14,    ///< cellGroupId and RLC bearer lists only
    NR_CGC_PSCELL_CHANGE = 15,  ///< reconfiguration with sync (delta)
    NR_CGC_FULL = 16,           ///< full configuration (AS-Config, UL-DCCH)
    NR_CGC_RESUME = 17,         ///< RRC resume in place
    NR_CGC_RESUME_OTHER = 18,   ///< SCell addition, then the full ServingCellConfig
    NR_CGC_REASON_COUNT = 19,
};

/// Flags of the pending-reconfiguration record (NrUeCtx::pending_reconf).
enum {
    NR_PENDING_RECONF_FIRST_BWP = 0x04, ///< first active BWP change
    NR_PENDING_RECONF_PDSCH_SC = 0x08,  ///< PDSCH serving-cell configuration change
    NR_PENDING_RECONF_MEAS = 0x10,      ///< measurement configuration
    NR_PENDING_RECONF_SIB1 = 0x20,      ///< dedicated SIB1 delivery
};

/// The CellGroupConfig of @p ue for @p reason (NR_CGC_*).
/// @param n_rlc n > 0 reserves an rlc-BearerToAddModList of n zeroed
///        elements, n < 0 an rlc-BearerToReleaseList of -n logical channel
///        identities, 0 neither; the caller fills them
/// @param old the UE's previous CellGroupConfig, or null: reasons 2, 3 and
///        15 turn the new value into a delta against it (nr_cgc_delta(),
///        reason 2 without the SpCell)
/// @return the value, owned by the caller; null only for reason 10 when
///         nothing changes
///
/// Reasons 3, 15 and 16, 1 and 2 of an SCG UE and 11 carry
/// reconfigurationWithSync (enb_build_nr_reconf_with_sync()), which may
/// take a dedicated preamble of the cell for the UE. Reasons 4, 5 (during
/// the NGAP Initial Context Setup), 8, 10, 12 and 17 rebuild parts of a
/// running configuration (nr_cgc_rebuild_*()). Reasons 2 and 18 of an
/// MCG UE and the reconfiguration with sync add SCells with the dynamic
/// HARQ-ACK codebook (enb_build_nr_scell_add()). Side effects: an SCG UE
/// moves to state 5 for every reason but 0 and 16.
NrRrc_CellGroupConfig *enb_build_nr_cgc(NrUeCtx *ue, int n_rlc, int reason,
                                        const NrRrc_CellGroupConfig *old);

/// reconfigurationWithSync of @p ue's SpCell into @p cgc (spCellConfig made
/// present): the UE's C-RNTI as newUE-Identity, the cell's T304, with
/// @p with_common the SpCell's ServingCellConfigCommon, for reasons 3 and
/// 15 the cell's SSB measurement timing. When the cell enables
/// `reconf_sync_cfra` and @p reason is 1, 2, 3, 5, 13 or 15, the UE takes a
/// dedicated preamble of the cell (nr_ra_preamble_alloc()) and gets a
/// contention-free random access on it, one resource per transmitted SSB;
/// with no preamble free it is left to contention-based access. An SCG UE
/// gets servCellIndex and is marked (NrUeCtx::scg_access_pending).
void enb_build_nr_reconf_with_sync(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, int reason,
                                   int with_common);

/// Adds to @p ue the SCells of its PCell's candidate list (`scell_list`)
/// that one of its band combinations allows together with its serving
/// cells, each with its CSI reports on the PCell, SRS, search spaces and
/// the cell's first active BWPs, and describes them in @p cgc's
/// sCellToAddModList (sCellConfigCommon, the full sCellConfigDedicated,
/// sCellState-r16 activated with direct activation). Reason 16 describes
/// the UE's existing SCells instead, and a @p cgc with
/// reconfigurationWithSync gets the existing ones with the new ones (its
/// delta releases every SCell of the old configuration). Stops at 16 serving cells, without a
/// free serving-cell index, or when an SCell finds no room for its CSI or
/// SRS (that SCell goes again). @p with_common: the PCell part is left to
/// the common part of the CellGroupConfig for every caller.
/// @return the number of SCells added, or described for reason 16 and
///         with reconfigurationWithSync
int enb_build_nr_scell_add(NrUeCtx *ue, NrRrc_CellGroupConfig *cgc, int reason, int with_common);

/// ServingCellConfigCommon of the serving cell @p sc into @p out (zeroed by
/// the caller): PCI, DL carrier and initial DL BWP (with CORESET#0), with
/// @p with_ul the UL carrier with its initial UL BWP (its PUCCH common
/// configuration with @p ul_variant, its RACH with @p ra_option) and the SUL
/// of a SUL source cell, the SSB burst, DMRS, TDD pattern and SSB power;
/// with @p with_ext the SpCell extensions (high speed, feature priorities,
/// the NTN-Config-r17 of a non-terrestrial cell).
void nr_build_serving_cell_config_common(const NrUeServCell *sc, NrRrc_ServingCellConfigCommon *out,
                                         int with_ul, int ul_variant, int ra_option, int with_ext);

/// NTN-Config-r17 of the non-terrestrial cell @p cell (it has `ntn`) at the
/// DL slot @p slot: the orbital elements are brought to that time and the
/// common TA computed from the gateway's distance ("Defined satellite is no
/// longer visible from ground" on the cell's RRC log when it is below the
/// horizon); with @p with_epoch epochTime-r17 is that slot; the UL sync
/// validity, K-offset and K-mac; ta-Info-r17 in units of 4.072e-3 us; the
/// satellite's state vectors or its quantised orbital elements.
void nr_build_ntn_config(NrCell *cell, NrRrc_NTN_Config_r17 *out, int64_t slot, int with_epoch);

/// FrequencyInfoUL of the UL carrier of @p sc, or of the SUL cell @p sul
/// when given: band, point A and carrier (only the carrier for a TDD cell),
/// additional spectrum emission, p-Max and the 7.5 kHz shift.
void nr_build_frequency_info_ul(NrRrc_FrequencyInfoUL *out, const NrUeServCell *sc,
                                const NrCell *sul);

/// Turns @p nw into a delta against the UE's previous configuration @p old
/// (TS 38.331 delta signalling): every SetupRelease field that @p old set
/// up and @p nw lacks is released, every add/modify list of @p old gives
/// the identities of its entries to the matching release list of @p nw
/// (so that the UE's lists become exactly those of @p nw), and the kept
/// BOOLEANs @p old set TRUE are sent FALSE. Nothing of @p nw is removed;
/// the RLC bearer lists are left alone, and spCellConfig too without
/// @p with_spcell.
void nr_cgc_delta(NrRrc_CellGroupConfig *nw, const NrRrc_CellGroupConfig *old, int with_spcell);

/// The rebuilds of a running configuration, each on the value @p cgc of
/// enb_build_nr_cgc() (cellGroupId and the RLC bearer lists set):
/// - periodic: reasons 4 and 12 (12 with servCellIndex), the PUCCH with the
///   SR of every UL BWP of the PCell's PUCCH carrier, SRS without resource
///   sets, the SCells with SRS, the PCell's CSI reports;
/// - pending: reason 8, the first active BWPs and/or the PDSCH serving-cell
///   configuration of the pending-reconfiguration record;
/// - scell_release: reason 10, the SCells that no band combination of the
///   UE holds with its PCell are released (with their CSI reports) and
///   the SCells now allowed added; frees @p cgc and returns null, after
///   "Cannot release SCells" when a leaving SCell is active or busy, or
///   when nothing changes;
/// - resume: reason 17, PUCCH with SR, CSI reports, DRX, PHR, skip uplink;
/// - caps: reason 5 during the NGAP Initial Context Setup, the parts that
///   depend on the UE's capabilities.
/// @return @p cgc, or null (reason 10)
NrRrc_CellGroupConfig *nr_cgc_rebuild_periodic(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, int reason);
NrRrc_CellGroupConfig *nr_cgc_rebuild_pending(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue);
NrRrc_CellGroupConfig *nr_cgc_rebuild_scell_release(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue);
NrRrc_CellGroupConfig *nr_cgc_rebuild_resume(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue);
NrRrc_CellGroupConfig *nr_cgc_rebuild_caps(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue);

/// Frees the PUCCH resources of the CSI reports of the SCell @p sc on its
/// PCell (with their UL schedule marks) before the SCell goes; a resource
/// shared with a report of another cell stays.
void nr_ue_scell_release_csi_pucch(NrUeCtx *ue, NrUeServCell *sc);

/// The RLC-BearerConfig of SRB1 (@p srb_index 0), SRB2 (1) or SRB3 (2) of
/// @p cell into @p out (cleared first). The RLC configuration is signalled
/// when @p explicit_cfg is set, the cell has `explicit_srb_config`, one of
/// the cell's values differs from the TS 38.331 default or the cell gives a
/// t-ReassemblyExt-r17; otherwise rlc-Config is left out and the UE applies
/// the default SRB configuration.
void nr_build_srb_rlc_bearer(const NrCell *cell, NrRrc_RLC_BearerConfig *out, int srb_index,
                             int explicit_cfg);

/// Sets the activation state of @p ue's SCells after a configuration with
/// SCells took effect (@p resume: the configuration came with RRC resume):
/// with the cell's `scells_activation` "direct" and a UE that supports it
/// the SCells are active at once, otherwise the SCell Activation MAC CE is
/// made pending. Nothing without SCells or with `scells_activation` "off".
void nr_ue_scell_activation_update(NrUeCtx *ue, int resume);

#ifdef __cplusplus
}
#endif
