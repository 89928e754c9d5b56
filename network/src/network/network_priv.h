// Shared inside the network module.
#pragma once

#include "network/network.h"

#include <stdarg.h>

/// A line on @p layer when the layer's level lets it through.
void enb_net_vlog(EnbNetwork *net, int layer, int level, const char *format, va_list ap);
