/// The base station's console command table and remote-API message table,
/// registered by lte_enb_init(). Handlers of commands that belong to parts
/// of the base station not built yet answer "not available". The console's
/// and the messages' opaque is the EnbCtx.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "enb/lte_cell/enb_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The console table (ends with a null row).
extern const MonCmd enb_mon_cmds[];

/// One remote-API message of the base station.
typedef struct EnbComMsgRow {
    const char *name; ///< a leading "!" hides it from "help"
    ComHandlerFn *handler;
    int32_t flags;     ///< registration options
    int32_t list_size; ///< bytes of the per-request state (zeroed), else 0
    struct {
        const char *name;
        int32_t type; ///< JSONType
    } params[4];      ///< ends at the first null name
} EnbComMsgRow;

/// The remote-API table, in registration order (ends with a null name).
extern const EnbComMsgRow enb_com_msgs[];

/// Registers the remote-API table on enb->com with enb as opaque.
void enb_com_register(EnbCtx *enb);

#ifdef __cplusplus
}
#endif
