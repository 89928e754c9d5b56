/// SRB configuration of an NR UE and the security configuration of an NR
/// secondary cell group, both parts of a RadioBearerConfig (TS 38.331):
/// the SRB-ToAddMod with its RLC bearer (optionally creating the bearer in
/// the UE's bearer set), and the SecurityConfig of the SCG side of an MR-DC
/// pair, which also derives the secondary node key and installs it.
///
/// Values are filled in place; every allocation comes from the ASN.1
/// allocator and is freed with the message. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// Adds SRB @p srb_index + 1 (0 SRB1, 1 SRB2, 2 SRB3) to @p rbc's
/// srb-ToAddModList and its RLC bearer (nr_build_srb_rlc_bearer() with
/// @p explicit_cfg) to @p cgc's rlc-BearerToAddModList. With @p create the
/// bearer is also created in the UE's bearer set ("could not allocate
/// SRB%d" logged when memory is exhausted).
void nr_add_srb_config(NrUeCtx *ue, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
                       int srb_index, int create, int explicit_cfg);

/// SRB1 of @p ue created anew with its default configuration (RRC
/// re-establishment and resume).
void nr_ue_recreate_srb1(NrUeCtx *ue);

/// The SecurityConfig of the secondary cell group of @p ue, which must be
/// the SCG side of an MR-DC pair (fatal otherwise): the ciphering algorithm
/// and, when @p integrity is set, the integrity algorithm, each the first of
/// the cell's preference list that the UE supports (the null one when none
/// is and the cell allows it; both null for a UE without NR security
/// capabilities); keyToUse secondary. The cells have no setting that allows
/// integrity protection of SCG DRBs, so a master's wish for it does not add
/// integrity here. S-KgNB is
/// derived from the master's key and SK counter, stored in the UE, logged
/// and installed in the UE's bearer set with the two algorithms.
/// @param[out] present set to 1
/// @return 0, or -1 when the UE supports none of the cell's algorithms and
///         the cell does not allow the null one (nothing is installed; the
///         secondary cell group cannot be secured)
int enb_build_nr_rbc_security_config(NrRrc_SecurityConfig *out, NrUeCtx *ue, int integrity,
                                     uint32_t *present);

#ifdef __cplusplus
}
#endif
