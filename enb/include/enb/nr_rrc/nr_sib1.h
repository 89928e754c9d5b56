/// SIB1 of a standalone NR cell: built from the cell's configuration at
/// start, rebuilt when the cell identities are resolved and at each SI
/// modification boundary, kept with its UPER encoding in the cell's SI
/// state (`NrCell::si`). SIBs added at run time (public warning messages)
/// are entered into its scheduling information with
/// nr_sib1_add_sib_mapping(). Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/plmn_info.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrBcchMsg NrBcchMsg;

/// Builds the cell's SIB1 (the previous value is freed), encodes it and
/// sets the cell's SI modification period (frames): the default paging
/// cycle T x 2^(modificationPeriodCoeff index + 1).
void nr_build_sib1(NrCell *cell);

/// Fills @p info from the PLMN groups @p plmn_list (@p plmn_count): one
/// PLMN-IdentityInfo per group without NPN, one NPN-IdentityInfo-r16 per
/// NPN group; when no PLMN-IdentityInfo results, one from the first group's
/// first PLMN. @p ntn: tracking area as trackingAreaList-r17.
/// @param cell_identity 36 bits
void nr_build_cell_access_info(NrRrc_CellAccessRelatedInfo *info, int ntn, uint64_t cell_identity,
                               const PlmnInfo *plmn_list, int plmn_count);

/// The SIB1 delivered to one UE in dedicatedSIB1-Delivery: a copy of the
/// cell's SIB1 whose CellAccessRelatedInfo, when @p plmn_list is given
/// (@p plmn_count > 0) or @p cell_identity differs from the cell's, is
/// built again from that list (the cell's own when none is given) and
/// @p cell_identity (36 bits), UPER encoded.
/// @param[out] out the encoding (tvk_malloc()), null on failure
/// @return its length, or -1 when the cell has no SIB1 or it cannot be
///         encoded
int nr_build_dedicated_sib1(const NrCell *cell, const PlmnInfo *plmn_list, int plmn_count,
                            uint64_t cell_identity, uint8_t **out);

/// Appends an SI message with one (empty) SIB of sib-TypeAndInfo choice
/// @p sib_type (NR_SIB_TYPE_* numbering; SIB15 and later go to the
/// release-17 list) and periodicity index @p si_periodicity to the cell's
/// SI list and to SIB1, then encodes SIB1 again.
/// @return the new message record; the caller fills its SIB and segments
NrBcchMsg *nr_sib1_add_sib_mapping(NrCell *cell, int si_periodicity, int sib_type);

/// 1 when the cell is barred: `cell_barred` true, or "auto" while no AMF
/// serves the cell.
int nr_sib1_cell_barred(const NrCell *cell);

/// For a cell whose `cell_barred` is "auto" and whose SIB1 carries a
/// barring field (RedCap or non-terrestrial): when the AMF associations no
/// longer agree with it, starts an SI modification (unless one runs), whose
/// boundary rebuilds SIB1. Called when an AMF association comes or goes.
void nr_sib1_cn_barring_update(NrCell *cell);

#ifdef __cplusplus
}
#endif
