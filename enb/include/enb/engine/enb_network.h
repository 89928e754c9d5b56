/// The base station's core-network and neighbour links, started once the
/// radio runs and ended at shut-down.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;

/// Starts the core-network and neighbour associations.
void enb_network_start(EnbCtx *enb);
/// Ends the associations and the user plane.
void enb_network_end(EnbCtx *enb);

#ifdef __cplusplus
}
#endif
