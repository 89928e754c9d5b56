/// Data-hook interface as PDCP sees it: the hook context handed to a data-hook
/// plug-in and the hook point passed at each call.
///
/// The layouts are part of the plug-in interface (offsets fixed below). Until
/// the plug-in host lands, this header carries the two records; the host's
/// own header is expected to replace it with the same layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TVK_HOOK_TYPES_DEFINED
#define TVK_HOOK_TYPES_DEFINED 1

typedef struct TvkHookCtx TvkHookCtx;
typedef struct TvkHookPoint TvkHookPoint;

/// A hook: (context, point). Its return value is not used by PDCP.
typedef int TvkHookFn(TvkHookCtx *ctx, TvkHookPoint *point);
/// Releases the plug-in's part of the context.
typedef void TvkHookReleaseFn(TvkHookCtx *ctx);
/// Copy function of a point, for a modify hook: gives the point a new buffer
/// of @p new_len bytes (old contents copied, rest zeroed).
/// @return 0, or -1 when @p new_len exceeds the point's maximum or memory is out
typedef int TvkHookCopyFn(TvkHookPoint *point, int new_len);

/// Hook identifiers used by PDCP.
enum {
    TVK_HOOK_LTE_PDCP_SDU = 3,
    TVK_HOOK_LTE_PDCP_PDU = 4,
    TVK_HOOK_NR_PDCP_SDU = 13,
    TVK_HOOK_NR_PDCP_PDU = 14,
};

/// Host interface version.
#define TVK_HOOK_HOST_VERSION 2

/// The hook context (1080 bytes, zero-filled, owned by the host).
struct TvkHookCtx {
    void *host_opaque;             ///< offset 0: host's value (null)
    uint16_t host_version;         ///< offset 8: 2
    uint8_t reserved0[526];        ///< offsets 10..535: zero
    uint16_t plugin_version;       ///< offset 536: set by the plug-in
    uint8_t reserved1[6];          ///< padding
    TvkHookReleaseFn *release;     ///< offset 544: Optional
    TvkHookFn *modify;             ///< offset 552: Optional: may replace transmitted data
    TvkHookFn *observe;            ///< offset 560: Optional: reads received data
    uint8_t reserved2[1080 - 568]; ///< offsets 568..1079: zero
};

/// A hook point, built on the caller's stack for one call.
struct TvkHookPoint {
    int32_t id;          ///< offset 0: hook identifier
    int32_t pad;         ///< unused
    uint8_t *data;       ///< offset 8: the data
    int32_t data_len;    ///< offset 16: bytes of data
    int32_t max_len;     ///< offset 20: 0 read-only, -1 any, n > 0 at most n bytes
    TvkHookCopyFn *copy; ///< offset 24: set when max_len is not 0
    uint8_t info[12];    ///< offset 32: identifier-specific information
};

#endif // TVK_HOOK_TYPES_DEFINED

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
static_assert(sizeof(TvkHookCtx) == 1080);
static_assert(offsetof(TvkHookCtx, plugin_version) == 536);
static_assert(offsetof(TvkHookCtx, release) == 544);
static_assert(offsetof(TvkHookCtx, modify) == 552);
static_assert(offsetof(TvkHookCtx, observe) == 560);
static_assert(offsetof(TvkHookPoint, data) == 8);
static_assert(offsetof(TvkHookPoint, data_len) == 16);
static_assert(offsetof(TvkHookPoint, max_len) == 20);
static_assert(offsetof(TvkHookPoint, copy) == 24);
static_assert(offsetof(TvkHookPoint, info) == 32);
static_assert(sizeof(PdcpHookInfo) == 12);
#endif
