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
///        elements, n < 0 an rlc-BearerToReleaseList of -n zeroed logical
///        channel identities, 0 neither; the caller fills them
/// @param old the UE's previous CellGroupConfig, or null (reasons 2, 3, 15)
/// @return the value, owned by the caller; null only for reason 10 when
///         nothing changes
///
/// Side effects: an SCG UE moves to state 5 for every reason but 0 and 16.
/// Reasons 4, 5 (during the NGAP Initial Context Setup), 8, 10, 12 and 17
/// rebuild parts of a running configuration and are not built yet: they
/// give cellGroupId and the RLC bearer lists only. The SCell addition of
/// reasons 2 and 18, the reconfiguration with sync of an SCG UE and of
/// reasons 3, 11, 15 and 16, and the delta against @p old are not built yet
/// either: those reasons give the common part.
NrRrc_CellGroupConfig *enb_build_nr_cgc(NrUeCtx *ue, int n_rlc, int reason,
                                        const NrRrc_CellGroupConfig *old);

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
