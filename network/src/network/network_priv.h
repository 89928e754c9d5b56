// Shared inside the network module.
#pragma once

#include "network/network.h"

#include <stdarg.h>

/// A line on @p layer when the layer's level lets it through.
void enb_net_vlog(EnbNetwork *net, int layer, int level, const char *format, va_list ap);

/// Opens the network's GTP-U instance with its receive and transmit
/// contexts; a failure ends the process ("Could not open GTP-U socket").
void enb_network_gtp_open(EnbNetwork *net, const EnbNetworkConfig *cfg);
/// Stops both contexts (what is still queued is freed unsent) and closes it.
void enb_network_gtp_close(EnbNetwork *net);
