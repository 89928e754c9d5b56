/// UE-level ServingCellConfig of an NR serving cell and its downlink parts:
/// the dedicated DL BWPs with their PDCCH-Config (dedicated CORESETs, the
/// UE's search spaces), PDSCH-Config, TCI states, ZP-CSI-RS resources,
/// radio link monitoring and NCD-SSB; the further DL BWPs with their common
/// part; the BWP identifiers, servingCellMO, the LTE CRS pattern and the
/// rate-match patterns. The uplink part (UplinkConfig) and CSI-MeasConfig
/// come from their own builders.
///
/// Every BWP identifier sent is the BWP's position in the UE's own BWP list
/// (the initial BWP 0, then the BWPs the UE may use), never the cell's BWP
/// number. Each builder fills a zero-initialised ASN.1 value in place; every
/// allocation comes from the ASN.1 allocator and is freed with the message.
/// Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// The ServingCellConfig of @p sc into @p out.
/// @param cgc the CellGroupConfig being built (the uplink builder adds to
///        it), may be null
/// @param reason the CellGroupConfig build reason; 2 recomputes the UE's DCI
///        sizes
/// @param full full configuration: the first active DL BWP is set (an
///        SCell's current BWP is kept)
/// @param ul_chans 0: no uplinkConfig; else the channel flags handed to the
///        UplinkConfig builder for uplinkConfig and, when the SUL is
///        enabled, supplementaryUplink
void enb_build_nr_serving_cell_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out,
                                      NrRrc_CellGroupConfig *cgc, int reason, int full,
                                      int ul_chans);

/// BWP-DownlinkDedicated of the UE DL BWP state @p bwp of @p sc.
void enb_build_nr_bwp_downlink_dedicated(NrUeServCell *sc, NrUeDlBwp *bwp,
                                         NrRrc_BWP_DownlinkDedicated *out);

/// PDSCH-Config of the UE DL BWP @p bwp of @p sc; stores the MCS table
/// chosen for the UE in @p bwp. @p force sends the DMRS configurations of
/// both mapping types that the cell configures.
void nr_build_pdsch_config(NrRrc_PDSCH_Config *out, NrUeCtx *ue, NrUeServCell *sc, NrUeDlBwp *bwp,
                           int force);

/// measObjectId of the measurement object of @p cell for @p ue: 1 for the
/// UE's PCell, else the UE's object on the cell's SSB frequency.
/// @param[out] present 1 when there is one
void nr_ue_serving_cell_mo(const NrCell *cell, const NrUeCtx *ue, int *present, int *mo_id);

/// nonCellDefiningSSB-r17 and servingCellMO-r17 of a BWP that has its own
/// SSB: entry @p ssb_idx of the cell's SSB list (1.. for the NCD-SSBs).
void nr_build_ncd_ssb(NrRrc_BWP_DownlinkDedicated *out, const NrCell *cell, const NrUeCtx *ue,
                      int ssb_idx);

#ifdef __cplusplus
}
#endif
