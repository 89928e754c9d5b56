/* Data-hook plug-in interface: the hook context handed to a data-hook
 * plug-in (a shared library exporting tvk_hook_init) and the hook point
 * passed at each call. The layouts are part of the interface: the offsets
 * below are fixed and checked at compile time. Compiles as C. */
#ifndef COMMON_HOOK_TVK_HOOK_H
#define COMMON_HOOK_TVK_HOOK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Host interface version; the plug-in must set its own version to it. */
#define TVK_HOOK_HOST_VERSION 2

typedef struct TvkHookCtx TvkHookCtx;
typedef struct TvkHookPoint TvkHookPoint;

/** A hook: (context, point). Its return value is not used by the call sites. */
typedef int TvkHookFn(TvkHookCtx *ctx, TvkHookPoint *point);
/** Releases the plug-in's part of the context. */
typedef void TvkHookReleaseFn(TvkHookCtx *ctx);
/** Copy function of a point, for a modify hook: gives the point a new buffer
 * of new_len bytes (old contents copied, rest zeroed).
 * Returns 0, or -1 when new_len exceeds the point's maximum or memory is out. */
typedef int TvkHookCopyFn(TvkHookPoint *point, int new_len);
/** The plug-in's entry point, named tvk_hook_init. Returns < 0 on failure. */
typedef int TvkHookInitFn(TvkHookCtx *ctx);

/** Hook identifiers (TvkHookPoint::id). */
enum {
    TVK_HOOK_LTE_PRACH = 0,    /**< accepted LTE PRACH preamble (observe) */
    TVK_HOOK_LTE_RAR = 1,      /**< random-access response MAC PDU (modify) */
    TVK_HOOK_LTE_MAC_PDU = 2,  /**< UE MAC PDU: UL observe, DL modify */
    TVK_HOOK_LTE_PDCP_SDU = 3, /**< LTE PDCP SDU */
    TVK_HOOK_LTE_PDCP_PDU = 4, /**< LTE PDCP PDU */
    TVK_HOOK_LTE_RRC = 5,      /**< RRC message of an LTE cell */
    TVK_HOOK_NB_OBSERVE = 6,   /**< NB-IoT cell, observed data */
    TVK_HOOK_NB_MODIFY = 7,    /**< NB-IoT cell, modified data */
    TVK_HOOK_NB_MAC_PDU = 8,   /**< UE MAC PDU of an NB-IoT UE */
    TVK_HOOK_NB_RRC = 9,       /**< RRC message of an NB-IoT cell */
    TVK_HOOK_NR_PRACH = 10,    /**< NR PRACH results (observe) */
    TVK_HOOK_NR_BCCH = 11,     /**< NR broadcast (modify) */
    TVK_HOOK_NR_MAC = 12,      /**< NR MAC data of a UE */
    TVK_HOOK_NR_PDCP_SDU = 13, /**< NR PDCP SDU */
    TVK_HOOK_NR_PDCP_PDU = 14, /**< NR PDCP PDU */
    TVK_HOOK_NR_RRC = 15,      /**< RRC message of an NR cell */
};

/** The hook context (1080 bytes, zero-filled, owned by the host). */
struct TvkHookCtx {
    void *host_opaque;             /**< offset 0: host's value (null) */
    uint16_t host_version;         /**< offset 8: TVK_HOOK_HOST_VERSION */
    uint8_t reserved0[526];        /**< offsets 10..535: zero */
    uint16_t plugin_version;       /**< offset 536: set by the plug-in */
    uint8_t reserved1[6];          /**< padding */
    TvkHookReleaseFn *release;     /**< offset 544: optional, set by the plug-in */
    TvkHookFn *modify;             /**< offset 552: optional: may replace data */
    TvkHookFn *observe;            /**< offset 560: optional: looks at data */
    uint8_t reserved2[1080 - 568]; /**< offsets 568..1079: zero */
};

/** A hook point, built on the caller's stack for one call (44 bytes used). */
struct TvkHookPoint {
    int32_t id;          /**< offset 0: hook identifier */
    int32_t host_flags;  /**< offset 4: host's own use (not for the plug-in) */
    uint8_t *data;       /**< offset 8: the data */
    int32_t data_len;    /**< offset 16: bytes of data */
    int32_t max_len;     /**< offset 20: 0 read-only, -1 any length, n > 0 at most n bytes */
    TvkHookCopyFn *copy; /**< offset 24: set when max_len is not 0 */
    uint8_t info[12];    /**< offset 32: identifier-specific information */
};

#ifdef __cplusplus
#define TVK_HOOK_ASSERT(e) static_assert(e, #e)
#else
#define TVK_HOOK_ASSERT(e) _Static_assert(e, #e)
#endif
TVK_HOOK_ASSERT(sizeof(TvkHookCtx) == 1080);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, host_opaque) == 0);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, host_version) == 8);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, plugin_version) == 536);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, release) == 544);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, modify) == 552);
TVK_HOOK_ASSERT(offsetof(TvkHookCtx, observe) == 560);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, id) == 0);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, data) == 8);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, data_len) == 16);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, max_len) == 20);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, copy) == 24);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, info) == 32);
TVK_HOOK_ASSERT(offsetof(TvkHookPoint, info) + sizeof(((TvkHookPoint *)0)->info) == 44);
#undef TVK_HOOK_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* COMMON_HOOK_TVK_HOOK_H */
