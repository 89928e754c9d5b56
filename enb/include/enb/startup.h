/// Start-up of the base-station program: stop flag, dry run, command-line
/// options and the appliance-model lookup.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Set to 1 by SIGINT/SIGTERM (enb_on_stop_signal); read by the main loop.
extern int32_t enb_stop_requested;
/// Set to 1 by -d; read by subsystems that relax their start-up in a dry run.
extern int32_t enb_dry_run;

/// Routes SIGINT and SIGTERM to enb_on_stop_signal().
void enb_install_stop_signals(void);
/// On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) writes the signal,
/// the faulting address and a backtrace to standard error, then lets the
/// signal end the process as it would have (core dump included). Nothing is
/// installed in sanitizer builds, whose own reports are better.
void enb_install_crash_report(void);
/// Stores 1 in enb_stop_requested with a full fence (async-signal-safe).
void enb_on_stop_signal(int sig);
/// Prints "Dry run mode enabled" and sets enb_dry_run.
void enb_set_dry_run(void);
/// In a dry run, prints "\nDry run mode successful" and exits with status 0.
void enb_dry_run_end(void);

/// Radio modes of enb_loop().
enum {
    ENB_RADIO_CONFIGURED = 0, ///< the configured radio driver
    ENB_RADIO_DUMMY_RT = 1,   ///< -n: dummy driver, its `realtime` option set to 1
    ENB_RADIO_DUMMY = 2,      ///< -N or -d: dummy driver, options untouched
};

/// What the command line asks for.
typedef struct EnbOptions {
    int radio_mode;          ///< ENB_RADIO_*
    const char *monitor_cmd; ///< -M text (in argv), or null
    const char *conf_file;   ///< the one configuration file ("-": standard input)
} EnbOptions;

/// The option string of the program.
#define ENB_OPTSTRING "hnND:m:dM:"

/// Reads the options with getopt: -D defines into @p ctx, -M, -n, -N, -d
/// (dry run), -h (usage); exactly one file must remain. Exits with status 1
/// (usage text, or getopt's own message for an unknown option or a missing
/// argument) when the command line is wrong.
void enb_parse_options(JSONParseContext *ctx, int argc, char **argv, EnbOptions *opts);

/// One row of the appliance-model table.
typedef struct LteHwModel {
    const char *code; ///< upper-case letters; "?" for the unknown model
    int hw_class;     ///< class number 1 to 8; 0 for the unknown model
} LteHwModel;

/// The appliance model, from /etc/.tervalink-product/hostname or else the
/// HOSTNAME variable; looked up once and cached. Never null.
const LteHwModel *lte_get_hw_model(void);
/// The model row for an appliance-model text (letters, optionally "-" and
/// ten digits, then the end or a newline); row 0 when it matches none.
const LteHwModel *lte_hw_model_lookup(const char *text);

#ifdef __cplusplus
}
#endif
