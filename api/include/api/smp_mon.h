/// The console command "!smp": shows and changes the CPU sets and thread
/// counts of the worker pools at run time. The program registers the command
/// and walks its pools; these functions parse the arguments, apply them to
/// one pool and print.
#pragma once

#include "api/mon.h"
#include "libcutils/job.h"

#include <sched.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Help text of the command.
#define SMP_CMD_HELP "Core/thread management"
/// Argument synopsis of the command.
#define SMP_CMD_ARGS                            \
    "aff [default|prach|drbs [cpu_list]]\n"     \
    "aff [dl|ul|phy [port index [cpu_list]]]\n" \
    "thread [prach|drbs [nb threads]]\n"        \
    "thread [dl|ul|phy [port index [nb threads]]]"

/// Target bits.
enum {
    SMP_TARGET_DEFAULT = 1,
    SMP_TARGET_DL = 2,
    SMP_TARGET_UL = 4,
    SMP_TARGET_PHY = 6, ///< dl and ul
    SMP_TARGET_PRACH = 8,
    SMP_TARGET_DRBS = 16,
    SMP_TARGET_UE_GROUP = 32,
    SMP_TARGET_MAIN = 64,
    SMP_TARGET_ALL = -1, ///< "*"
};

/// Modes.
enum {
    SMP_MODE_AFF = 0,
    SMP_MODE_THREAD = 1,
};

/// One parsed "!smp" command.
typedef struct SmpArgs {
    int nb_ports;            ///< RF ports of the program
    int argc;                ///< arguments (the command word first)
    char **argv;             ///< argument vector
    uint32_t allowed;        ///< target bits the program has
    int mode;                ///< SMP_MODE_*
    uint32_t targets;        ///< target bits of the command
    uint8_t has_value;       ///< a core list or a thread count was given
    int port;                ///< port, -1 for all
    int nb_threads;          ///< thread count, -1 for none
    cpu_set_t *cpu_set;      ///< core list (owned), or null
    uint8_t diagram_printed; ///< the sections diagram was printed
    int next_arg;            ///< index of the next argument to read
} SmpArgs;

/// Parses "aff" or "thread" and their arguments (after the command word).
/// "aff" alone prints the core counts, the sections and the default set;
/// "aff default [cpu_list]" shows or replaces the default set (only CPUs the
/// process may use are applied). @return 0, or -1 (the caller prints the
/// syntax; a bad core list also printed "Bad core list: %s\n"); on failure
/// the CPU set is freed.
int smp_parse_args(MonCtx *mon, SmpArgs *st, int argc, char **argv, int nb_ports, uint32_t allowed);
/// Whether the command addresses a pool of target bit @p target serving port
/// @p port (-1 for a pool of no port).
int smp_matches(const SmpArgs *st, uint32_t target, int port);
/// Applies the command to @p pool and prints its line: its thread count
/// (changed when a count was given) or its CPU set (replaced when a list was
/// given), after the sections diagram once per command.
void smp_apply_pool(MonCtx *mon, SmpArgs *st, DsuThreadPool *pool);
/// "%12s       %s\n": @p label and the map of @p set.
void smp_print_cores(MonCtx *mon, const char *label, const cpu_set_t *set);
/// The NUMA-node line and the CPU ruler.
void smp_print_sections(MonCtx *mon, const cpu_set_t *set);
/// Frees the CPU set.
void smp_args_free(SmpArgs *st);

#ifdef __cplusplus
}
#endif
