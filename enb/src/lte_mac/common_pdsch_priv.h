// Helpers shared by the common downlink channels (SI, random-access
// responses, paging).
#pragma once

#include "common/log.h"
#include "enb/lte_cell/lte_cell.h"

#include <stdarg.h>

/// A one-line message on the cell's log at @p layer and @p level, with the
/// cell's id; nothing when the log is absent or the layer below @p level.
void common_ch_log(const LteCell *cell, int layer, int level, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
