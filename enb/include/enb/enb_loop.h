/// The base-station driver: from the configuration tree to a running base
/// station and back.
#pragma once

#include "common/json.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Runs the base station on the configuration @p root (owned by the caller)
/// until a stop is requested; a dry run ends the process with status 0 once
/// the configuration has been validated. Configuration errors exit with
/// status 10.
/// @param radio_mode ENB_RADIO_* (enb/startup.h)
/// @param prog_path argv[0]: relative plug-in paths are taken from its directory
/// @param monitor_cmd console command of -M, or null: queued as the event
///        {"event": "cmd", "cmd": text} and run like a simulation event
void enb_loop(JSONValue *root, int radio_mode, const char *prog_path, const char *monitor_cmd);

/// Requested thread count of an RF port's DL (or, with @p ul, UL) pool for
/// a resolved CPU profile (CPU_SMP_LOW to CPU_SMP_HIGH) and a load of
/// antennas x sample rate (Hz).
int enb_port_thread_count(int profile, int ul, double load);

/// Prints the banner and the usage text on standard output and exits with
/// status 1.
[[noreturn]] void enb_usage(void);

#ifdef __cplusplus
}
#endif
