// The base-station driver. Start-up follows the order of the engine: cell
// defaults, log settings, radio driver, unused-property report, dry run,
// stop signals, main loop; the subsystems join it in that order as they
// come.
#include "enb/enb_loop.h"

#include "common/json_field.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libcutils/alloc.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

void
enb_usage(void)
{
    enb_print_version(1);
    printf("usage: norvex [options] conf_file\n\n"
           "Options:\n"
           "-h                  help\n"
           "-n                  force use of dummy radio interface\n"
           "-D <name>[=<value>] add define to configuration file parsing\n"
           "-m <type>           %s\n"
           "-M <monitor cmd>    Start with monitor command\n"
           "-d                  dry run, don't start software, just validate config\n",
           tvk_alloc_option_help());
    exit(1);
}

// Every entry of a cell list becomes a linked copy of the per-type defaults.
static void
enb_merge_cell_defaults(JSONValue *root, const char *defaults, const char *list)
{
    JSONValue *d = json_object_get(root, defaults);
    if (!d)
        return;
    JSONValue *cells = json_get_array_fatal(root, list);
    for (int i = 0; i < json_array_length(cells); i++)
        json_merge_linked(json_array_get(cells, i), d);
}

static void
enb_read_radio_driver(JSONValue *root, int radio_mode)
{
    JSONValue *rf = json_get_object_fatal(root, "rf_driver");
    if (radio_mode != ENB_RADIO_CONFIGURED) {
        json_mark_used(rf);
        json_object_set(rf, "name", json_new_string("dummy"));
        if (radio_mode == ENB_RADIO_DUMMY_RT)
            json_object_set(rf, "realtime", json_new_int(1));
        return;
    }
    json_get_string_fatal(rf, "name");
    json_get_string_opt_fatal(rf, "path", NULL);
}

// Waits for SIGINT or SIGTERM, even when the process was started with them
// blocked.
static void
enb_wait_stop(void)
{
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    sigset_t wait = old;
    sigdelset(&wait, SIGINT);
    sigdelset(&wait, SIGTERM);
    while (!__atomic_load_n(&enb_stop_requested, __ATOMIC_ACQUIRE))
        sigsuspend(&wait);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

void
enb_loop(JSONValue *root, int radio_mode, const char *prog_path, const char *monitor_cmd)
{
    (void)prog_path;
    (void)monitor_cmd;
    if (json_get_type(root) != JSON_TYPE_OBJECT)
        json_error_fatal(root, "expecting an object");

    enb_merge_cell_defaults(root, "cell_default", "cell_list");
    enb_merge_cell_defaults(root, "nb_cell_default", "nb_cell_list");
    enb_merge_cell_defaults(root, "nr_cell_default", "nr_cell_list");

    // Log settings.
    json_get_bool_opt_fatal(root, "log_sync", 0);
    json_get_string_fatal(root, "log_options");
    json_get_string_fatal(root, "log_filename");

    enb_read_radio_driver(root, radio_mode);

    json_check_unused(root, 0);
    json_clear_used(root);

    enb_dry_run_end();

    enb_install_stop_signals();
    enb_wait_stop();
}
