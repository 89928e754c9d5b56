/// Cell-level uplink builders of NR RRC: the BWP-UplinkCommon of a cell UL
/// BWP (genericParameters, RACH-ConfigCommon with the preamble partitions,
/// msgA-ConfigCommon-r16, the Msg3 repetition fields, PUSCH-ConfigCommon and
/// PUCCH-ConfigCommon), used in SIB1, in ServingCellConfigCommon and in the
/// bwp-Common of further UL BWPs, and the msgA PUSCH resource of a msgA
/// configuration. Every value comes from the cell configuration; every
/// allocation comes from the ASN.1 allocator and is freed with the message
/// that holds the value. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_prach_cfg.h"
#include "enb/nr_cell/nr_ul_bwp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Fills @p out (zeroed by the caller) with the BWP-UplinkCommon of the UL
/// BWP @p bwp of @p cell.
///
/// - genericParameters: the BWP's RBs as a RIV over 275 PRBs, the UL
///   numerology of @p cell.
/// - rach-ConfigCommon (with @p with_prach, for BWP #0, the PRACH BWP or a
///   BWP with its own PRACH resources): the PRACH of @p cell with the
///   BWP's own resources when it has them, and the BWP's preamble
///   partitions without two-step random access.
/// - msgA-ConfigCommon-r16 when the cell has two-step random access and the
///   BWP a msgA configuration, with the two-step partitions.
/// - rsrp-ThresholdMsg3-r17 and the Msg3 repetition lists when the BWP
///   repeats Msg3.
/// - pusch-ConfigCommon (@p with_pusch): the cell's PUSCH allocation list.
/// - pucch-ConfigCommon (@p with_pucch): the common PUCCH resource of BWP
///   #0 (pucch-ResourceCommon) or of the RedCap initial UL BWP
///   (pucch-ResourceCommonRedCap-r17), hopping and p0-nominal.
///
/// @param cell the cell that owns @p bwp; for the supplementary uplink of
///        another cell, the cell serving as SUL
/// @param sul_target null, or the cell whose supplementary uplink @p cell
///        is: the RACH then comes from the entry `sul.prach_index` of
///        @p cell's SUL PRACH list (no RACH when @p sul_target names no
///        entry), with the random-access response window of @p sul_target,
///        the partitions that name that entry, and rsrp-ThresholdSSB-SUL of
///        @p sul_target
void enb_build_nr_bwp_uplink_common(const NrCell *cell, const NrUlBwp *bwp,
                                    NrRrc_BWP_UplinkCommon *out, int with_pucch, int with_prach,
                                    int with_pusch, const NrCell *sul_target);

/// Fills @p out (zeroed by the caller) with msgA-PUSCH-ResourceGroupA-r16
/// of @p m, one PUSCH occasion per slot in one slot, its frequency start
/// relative to @p bwp_start, then msgA-TransformPrecoder-r16 and
/// msgA-DataScramblingIndex-r16 when set.
void nr_build_msga_pusch_resource(NrRrc_MsgA_PUSCH_Config_r16 *out, const NrMsgaConfig *m,
                                  int bwp_start);

#ifdef __cplusplus
}
#endif
