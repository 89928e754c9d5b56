/// The host side of the data-hook interface (common/hook/tvk_hook.h): the
/// context's life cycle and the hook points the call sites build.
#pragma once

#include "common/hook/tvk_hook.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A zero-filled context with @p opaque and the host version; null when out
/// of memory.
TvkHookCtx *tvk_hook_ctx_new(void *opaque);
/// Calls the plug-in's release function when it set one, then frees the
/// context. Null is accepted.
void tvk_hook_ctx_free(TvkHookCtx *ctx);
/// Fills the point's header (the copy function only when @p max_len is not
/// 0) and zeroes its information bytes.
void hook_point_init(TvkHookPoint *pt, int id, uint8_t *data, int len, int max_len);
/// The information bytes of an RRC point: the UE identifier (-1 for a
/// cell's broadcast) in bytes 0-3, the channel code in byte 4 and the cell
/// identifier in bytes 6-7.
void hook_point_set_rrc_info(TvkHookPoint *pt, int ue_id, int channel, int cell_id);
/// The copy function of a point: a new buffer of @p new_len bytes holding the
/// old data (cut, or zero-filled past its end). A buffer an earlier copy made
/// is freed; the caller's own buffer never is. @return 0, or -1 (point
/// unchanged) when @p new_len is negative or above a positive maximum, or
/// memory is out.
int tvk_hook_copy(TvkHookPoint *pt, int new_len);
/// 1 when the point's data is a buffer the copy function made (the caller
/// frees it with tvk_free() after taking the data).
int hook_point_data_is_copy(const TvkHookPoint *pt);

#ifdef __cplusplus
}
#endif
