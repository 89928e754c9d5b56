/// The console side of the event counters (common/cevent.h).
#pragma once

#include "api/mon.h"
#include "common/cevent.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Argument synopsis of the "cevent" command.
#define CEVENT_CMD_ARGS "error|msg|<event>|help [error|msg]"

/// The body of the console command "cevent" for the counters @p c, printed
/// with mon_printf():
/// - fewer than 2 arguments: the command's syntax;
/// - "help" [error|msg]: the names of the type's error and/or message events;
/// - "error" or "msg": the non-zero counters of that kind;
/// - an event name: its counter, or "Unknown event: %s".
/// @return 0, or -1 for the syntax and a bad "help" argument
int cevent_print(MonCtx *mon, int argc, char **argv, const CEventCounters *c);

#ifdef __cplusplus
}
#endif
