/// The base station's console: its command table and the handlers that act
/// on the running program (help, quit, event counters, core assignment).
#pragma once

#include "api/mon.h"
#include "common/cevent.h"
#include "libcutils/job.h"

#ifdef __cplusplus
extern "C" {
#endif

/// What the console commands act on; owned by the driver.
typedef struct EnbConsoleCtx {
    int32_t quit;              ///< set by "quit": the main loop ends
    CEventCounters *counters;  ///< the base station's event counters
    DsuThreadPool *prach_pool; ///< "PRACH" pool
    DsuThreadPool *drb_pool;   ///< "DRBs" pool
    DsuThreadPool **dl_pools;  ///< DL pool of each RF port
    DsuThreadPool **ul_pools;  ///< UL pool of each RF port
    int nb_ports;              ///< RF ports
} EnbConsoleCtx;

/// The command table of the base station (ends with a null row); handlers
/// find their EnbConsoleCtx through mon_get_opaque().
extern const MonCmd enb_console_cmds[];

/// Creates the base station's console on @p ctx with the prompt "(enb) ",
/// the history named after @p prog_path, the version banner and the log
/// command. @p tty: read the terminal. @return the console, or null.
MonCtx *enb_console_create(EnbConsoleCtx *ctx, int tty, const char *prog_path, LogCtx *log);

#ifdef __cplusplus
}
#endif
