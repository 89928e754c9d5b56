/// Data hooks as PDCP calls them: the information bytes PDCP puts in a hook
/// point. The context and the point are the plug-in interface of
/// common/hook/tvk_hook.h.
#pragma once

#include "common/hook/hook_host.h"
#include "common/hook/tvk_hook.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// TvkHookCtx, TvkHookPoint and the hook identifiers are the data-hook
// plug-in interface of common/hook/tvk_hook.h.

/// Information bytes PDCP fills in a point (offsets from the point).
typedef struct PdcpHookInfo {
    uint32_t ue_id;   ///< offset 32: UE id
    uint8_t mode;     ///< offset 36: 1 SRB, 2 other
    uint8_t security; ///< offset 37: security active
    uint8_t sn_bits;  ///< offset 38: SN width
    uint8_t rb_id;    ///< offset 39: radio bearer identity
    uint8_t profile;  ///< offset 40: ROHC profile (0 none)
    uint8_t pad[3];   ///< zero
} PdcpHookInfo;

#ifdef __cplusplus
}
static_assert(sizeof(PdcpHookInfo) == 12);
#endif
