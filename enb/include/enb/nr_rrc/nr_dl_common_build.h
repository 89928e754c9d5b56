/// Cell-level downlink RRC builders of an NR cell: BWP-DownlinkCommon (for
/// SIB1's initial DL BWP and for the common part of a UE's further DL BWPs)
/// with its common CORESET and common search spaces, the ControlResourceSet
/// and SearchSpace fillers shared with the UE-level builders, and the
/// TDD-UL-DL-ConfigCommon of a TDD cell.
///
/// Each builder fills a zero-initialised ASN.1 value in place; every list,
/// bit string and nested value comes from the ASN.1 allocator and is freed
/// with the enclosing message. The conditions the cell configuration rules
/// out are assertions. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_dl_bwp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// locationAndBandwidth of a BWP (TS 38.214 5.1.2.2.2 RIV over 275 PRBs).
uint32_t nr_bwp_location_and_bandwidth(int rb_start, int rb_count);

/// startSymbolAndLength of a time-domain allocation (SLIV over 14 symbols,
/// TS 38.214 5.1.2.1).
uint32_t nr_sliv(int start_symb, int n_symb);

/// BWP-DownlinkCommon of the cell DL BWP @p bwp: genericParameters,
/// pdcch-ConfigCommon (common CORESET, common search spaces, the SI, paging,
/// RA, MBS, SDT and PEI search-space roles) and pdsch-ConfigCommon with the
/// cell's common time-domain allocations.
/// @param sib non-zero for SIB1's initialDownlinkBWP (and the RedCap one):
///        controlResourceSetZero and searchSpaceZero are then left out
void enb_build_nr_bwp_downlink_common(const NrCell *cell, const NrDlBwp *bwp,
                                      NrRrc_BWP_DownlinkCommon *out, int sib);

/// ControlResourceSet of the cell CORESET @p c.
/// @param bwp_start first carrier RB of the CORESET's BWP: the 6-RB groups
///        of frequencyDomainResources count from it rounded up to a multiple
///        of 6
/// @param cell the CORESET's cell (shiftIndex is sent only when it differs
///        from the cell's PCI)
void nr_build_coreset(NrRrc_ControlResourceSet *out, const NrCoreset *c, int bwp_start,
                      const NrCell *cell);

/// SearchSpace of the cell search space @p ss.
/// @param slot_offset offset of monitoringSlotPeriodicityAndOffset (a UE's
///        offset for a UE-specific search space, 0 for a common one)
void nr_build_search_space(NrRrc_SearchSpace *out, const NrSearchSpace *ss, int slot_offset);

/// TDD-UL-DL-ConfigCommon of a TDD cell from its pattern(s).
void nr_build_tdd_ul_dl_config_common(const NrCell *cell, NrRrc_TDD_UL_DL_ConfigCommon *out);

#ifdef __cplusplus
}
#endif
