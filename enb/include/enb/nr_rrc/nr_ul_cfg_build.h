/// UE-level uplink builders of NR RRC: the UplinkConfig of a UE's normal or
/// supplementary UL carrier, the BWP-UplinkDedicated of each of its UL BWP
/// states (PUCCH-Config with the UE's HARQ-ACK resource sets, SR and CSI
/// resources, PUSCH-Config with its power control and UCI settings,
/// SRS-Config from the UE's SRS resources), and the partial rebuilds used
/// when only the SRS or PUSCH part of a UE's uplink changes.
///
/// UL BWP ids sent are positions in the carrier's ul_bwps (the initial BWP
/// is 0); PUCCH-ResourceIds are the UE's own ids (its HARQ-ACK resources
/// first, then its periodic resources). Every value is filled in place in a
/// zeroed ASN.1 value; lists come from the ASN.1 allocator and are freed
/// with the message that holds them. The builders read the UE's placed
/// resources, they never place any. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Channels of enb_build_nr_uplink_config().
enum {
    NR_UL_CFG_CHAN_NONE = 0,        ///< no PUSCH, no PUCCH
    NR_UL_CFG_CHAN_PUSCH = 1,       ///< PUSCH when the carrier has it
    NR_UL_CFG_CHAN_PUSCH_PUCCH = 2, ///< PUSCH and PUCCH as the carrier has them
    NR_UL_CFG_CHAN_ALL = 3,         ///< as 2, with rach-ConfigCommon in further BWPs' bwp-Common
};

/// Fills @p out (zeroed by the caller) with the UplinkConfig of carrier
/// @p ul (the `ul` or `sul` of its serving cell):
/// - initialUplinkBWP: the BWP-UplinkDedicated of the first UL BWP state,
///   unless the cell disables the initial UL BWP;
/// - uplinkBWP-ToAddModList: every further UL BWP state with bwp-Id = its
///   position, bwp-Common and bwp-Dedicated;
/// - with @p full: the active UL BWP moves to the cell's first active UL
///   BWP when the UE may use it (not for an SCell addition; *@p dci_changed
///   is then set), and firstActiveUplinkBWP-Id = position of cur_ul_bwp;
/// - pusch-ServingCellConfig when PUSCH is on; carrierSwitching for an
///   SRS-only carrier.
/// @param cgc the CellGroupConfig being built (may be null)
/// @param reason the build reason of the CellGroupConfig
/// @param channels NR_UL_CFG_CHAN_*
/// @param dci_changed null, or set to 1 when the UE's DCI sizes must be
///        recomputed
void enb_build_nr_uplink_config(NrUeUlCarrier *ul, NrRrc_UplinkConfig *out,
                                NrRrc_CellGroupConfig *cgc, int reason, int full, int channels,
                                int *dci_changed);

/// Fills @p out (zeroed by the caller) with the BWP-UplinkDedicated of the
/// UE UL BWP state @p b of carrier @p ul: pusch-Config (with @p with_pusch),
/// pucch-Config (with @p with_pucch) and srs-Config.
void enb_build_nr_bwp_uplink_dedicated(NrUeUlCarrier *ul, NrUeUlBwp *b,
                                       NrRrc_BWP_UplinkDedicated *out, int reason, int with_pucch,
                                       int with_pusch);

/// Fills @p out with the PUCCH-Resource @p id made of the cell resource
/// @p r: startingPRB relative to @p bwp_start, intra-slot hopping with its
/// second-hop PRB, and the format fields.
/// @param occ_len4 the cell's format-4 OCC length is 4 (else 2)
/// @return 1 when the resource uses format 2, 3 or 4, else 0
int nr_build_pucch_resource(int occ_len4, int bwp_start, NrRrc_PUCCH_Resource *out,
                            const NrPucchRsc *r, int id);

/// Sets srs-Config of @p out from the SRS resources and sets of @p b, when
/// it has any. Build reasons 4, 12 and 17 leave the resource sets out.
void nr_build_srs_config(int reason, NrUeServCell *sc, NrUeUlBwp *b,
                         NrRrc_BWP_UplinkDedicated *out);

/// Fills @p out (zeroed) with the PUSCH-Config of the UE UL BWP state @p b
/// (carrier @p ul): scrambling, txConfig, resource allocation, MCS tables,
/// transform precoding, repetition, the DMRS of both mapping types.
void nr_build_pusch_config(NrUeUlCarrier *ul, NrUeUlBwp *b, NrRrc_PUSCH_Config *out);

/// The BWP-UplinkDedicated of @p scc to fill for UL BWP @p bwp_id (a
/// position in the UE's list) of the normal (@p sul 0) or supplementary UL:
/// initialUplinkBWP with @p initial, else the uplinkBWP-ToAddModList entry
/// with that id (added zeroed when missing). Marks uplinkConfig or
/// supplementaryUplink present. @return null when out of memory
NrRrc_BWP_UplinkDedicated *nr_uplink_bwp_entry(NrRrc_ServingCellConfig *scc, int bwp_id, int sul,
                                               int initial);

/// Rebuilds srs-Config of every UL BWP state of both carriers of @p sc
/// into @p scc (after the UE's SRS changed).
void nr_rebuild_srs_configs(int reason, NrUeServCell *sc, NrRrc_ServingCellConfig *scc);

/// Rebuilds pusch-ServingCellConfig and the pusch-Config of every UL BWP
/// state of both carriers of the serving cell of @p ul into @p scc, when
/// @p force is set or the UE's UL MCS table of a BWP changed.
/// @param out null, or set to 1 when something was written
void nr_rebuild_pusch_configs(NrUeUlCarrier *ul, NrRrc_ServingCellConfig *scc, int *out, int force);

#ifdef __cplusplus
}
#endif
