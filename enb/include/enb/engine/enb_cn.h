/// What the core-network procedures ask of the base station's cells and UE
/// contexts: whether a set-up association serves a cell, and the UE that an
/// association knows by its core-network UE identifier.
#pragma once

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "network/network.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// 1 when an association of @p type (CnType) whose set-up has completed
/// serves @p cell, else 0. CN_TYPE_AMF serves only NR cells (a PLMN of its
/// PLMN support items in the cell's PLMN list), the two other types only
/// LTE cells and NB-IoT carriers: an MME through one of its served PLMNs
/// equal to a PLMN of the cell, an AMF of the ng-eNB type through a PLMN of
/// its support items in the cell's 5GC PLMN information list.
int enb_cn_cell_is_served(const CellCommon *cell, int type);

/// The UE context whose association is @p node and whose core-network UE
/// identifier (MME UE S1AP ID for an MME, AMF UE NGAP ID for an AMF) is set
/// and equals @p cn_ue_id: the UEs of the LTE cells first, then those of
/// the NB-IoT carriers. NR cells hold no UE context with a core-network
/// link, so an association of type CN_TYPE_AMF finds none. Null when none.
LteUeCtx *enb_find_ue_by_cn_ue_id(EnbCtx *enb, const CnNode *node, uint64_t cn_ue_id);

#ifdef __cplusplus
}
#endif
