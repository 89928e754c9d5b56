/// The base station as S1AP sees it: its identity and a description of its
/// LTE cells and NB-IoT carriers, built from the configuration, installed in
/// the network context before the associations start.
#pragma once

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "network/s1ap.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Fills @p host from @p cfg (which must outlive it) and installs it in
/// @p net. The cell array is owned by @p host: free it with enb_s1ap_host_free().
void enb_s1ap_host_init(S1apHost *host, const EnbConfig *cfg, EnbNetwork *net);
void enb_s1ap_host_free(S1apHost *host);
/// Takes what the started cells add: the SIB2 default paging cycles (the
/// base station's smallest one as DefaultPagingDRX) and the eDRX flags.
void enb_s1ap_host_set_cells(S1apHost *host, const EnbCtx *enb);

#ifdef __cplusplus
}
#endif
