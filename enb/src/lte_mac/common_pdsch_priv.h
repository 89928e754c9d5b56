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

/// Shows an RRC PDU sent on a common channel (channel code 1 BCCH-DL-SCH,
/// 2 PCCH, 3 BCCH-BCH) to the data-hook plug-in's observe hook; the plug-in
/// may replace it within @p max_len bytes, which are copied back into
/// @p data (*@p len updated). Nothing without an observe hook.
void tvk_hook_rrc_tx(TvkHookCtx *ctx, const LteCell *cell, int ue_id, int channel, uint8_t *data,
                     int *len, int max_len);
