/// The XnAP view of the base station: its identities and its LTE cells and
/// NB-IoT anchor carriers connected to the 5G core, with their tracking
/// areas and E-UTRA neighbours, built once the X2 and NG descriptions exist
/// and installed in the network context before the associations start; the
/// settling of the UEs named by a partial Xn Reset; the NG-RAN Node
/// Configuration Update on each change of the AMF region set.
#pragma once

#include "enb/lte_cell/enb_ctx.h"
#include "network/ngap.h"
#include "network/xnap.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Builds the host record of @p enb (kept in enb->xnap_host) from the X2
/// description (enb->x2ap_host, may be null) and the NG one (@p ng, whose
/// AMF region hook is set), and installs it in the network context.
void enb_xnap_host_init(EnbCtx *enb, NgapHost *ng);
/// The Xn description of the stand-alone NR cell @p nc (@p ng: its NGAP
/// record, whose tracking areas are borrowed): its SMTC follows the SSB
/// burst (the SSB period and offset, a window up to the last SSB slot).
void enb_xnap_nr_cell_info(XnapNrCell *x, const NrCell *nc, const NgapNrCell *ng);
/// Frees a host record that enb_xnap_host_init() made (after the network
/// has ended); null is accepted.
void enb_xnap_host_free(XnapHost *host);

#ifdef __cplusplus
}
#endif
