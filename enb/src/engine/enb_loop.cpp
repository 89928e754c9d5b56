// The base-station driver. Start-up follows the order of the engine: cell
// defaults, log settings, radio driver, unused-property report, dry run,
// stop signals, main loop; the subsystems join it in that order as they
// come.
#include "enb/enb_loop.h"

#include "api/com.h"
#include "api/mon.h"
#include "common/cevent.h"
#include "common/cpu_config.h"
#include "common/deadline_queue.h"
#include "common/json_field.h"
#include "common/log.h"
#include "common/pollset.h"
#include "common/proto_config.h"
#include "common/task_sched.h"
#include "enb/enb_console.h"
#include "enb/engine/data_hook.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/job.h"
#include "libcutils/thread.h"
#include "libltephy/vrb.h"

#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

// The LDPC accelerator client writes its lines to the log at debug level.
static void
enb_vrb_log(void *opaque, const char *format, va_list ap)
{
    LogCtx *log = static_cast<LogCtx *>(opaque);
    if (log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
}

// Starts the LDPC accelerator client when the configuration names its
// plug-in (not in a dry run); any failure ends the program with status 1.
static void
enb_vrb_start(JSONValue *root, const char *prog_path, LogCtx *log)
{
    VrbConfig cfg = {};
    char *path = vrb_parse_config(root, prog_path, &cfg.pcie_addr, &cfg.vfio_token, &cfg.pool_size,
                                  &cfg.burst_size);
    if (path && !enb_dry_run) {
        cfg.lib_path = path;
        cfg.log_cb = enb_vrb_log;
        cfg.log_opaque = log;
        vrb_init(&cfg);
    }
    tvk_free(path);
}

// Length of a cell list, read without marking it used: the cells' own
// parser reads (and marks) them.
static int
enb_list_length(const JSONValue *root, const char *name)
{
    if (json_get_type(root) != JSON_TYPE_OBJECT)
        return 0;
    for (int i = 0; i < root->u.object.count; i++) {
        const JSONMember *m = &root->u.object.members[i];
        if (!strcmp(m->name, name))
            return json_array_length(m->value) > 0 ? json_array_length(m->value) : 0;
    }
    return 0;
}

static LogCtx *
enb_log_init(JSONValue *root)
{
    const int sync = json_get_bool_opt_fatal(root, "log_sync", 0);
    const char *options = json_get_string_fatal(root, "log_options");
    const char *filename = json_get_string_fatal(root, "log_filename");
    LogCtx *log = lte_log_new(!sync);
    if (!log) {
        fprintf(stderr, "Can't allocate the log\n");
        exit(1);
    }
    static const int layers[] = {
            LOG_LAYER_PHY,   LOG_LAYER_MAC,  LOG_LAYER_RLC,  LOG_LAYER_PDCP, LOG_LAYER_RRC,
            LOG_LAYER_NAS,   LOG_LAYER_IP,   LOG_LAYER_S72,  LOG_LAYER_S1AP, LOG_LAYER_NGAP,
            LOG_LAYER_GTPU,  LOG_LAYER_X2AP, LOG_LAYER_XNAP, LOG_LAYER_M2AP, LOG_LAYER_LPPA,
            LOG_LAYER_NRPPA, LOG_LAYER_COM,  LOG_LAYER_TRX,  LOG_LAYER_PROD,
    };
    for (int layer : layers)
        lte_log_use_layer(log, layer);
    if (lte_log_set_options(log, options) < 0)
        exit(1);
    lte_log_set_dry_run(enb_dry_run);
    if (lte_log_open(log, "norvex", filename) < 0)
        exit(1);
    return log;
}

// The worker pools that exist without RF ports: the main thread's cores,
// "PRACH" and "DRBs".
typedef struct EnbPools {
    DsuThreadPool *prach;
    DsuThreadPool *drbs;
} EnbPools;

static void
enb_pools_init(JSONValue *root, LogCtx *log, EnbPools *pools)
{
    const int ncpu = cpu_set_default_cores(root, CPU_DEFAULT_WARN_HT);
    const int ncells = enb_list_length(root, "cell_list") + enb_list_length(root, "nb_cell_list") +
                       enb_list_length(root, "nr_cell_list");
    const int prach_default = ncells > 0 ? (int)ceil(pow((double)ncells, 0.75)) : 1;
    const int prach_threads =
            json_get_int_range_opt_fatal(root, "prach_nb_threads", 1, 14, prach_default);
    const int drb_threads =
            json_get_int_range_opt_fatal(root, "drbs_nb_threads", 1, ncells > 1 ? ncells : 1, 1);

    CpuPoolSpecs specs;
    cpu_pool_specs_init(&specs, root, 1);
    CpuPoolSpec *spec = cpu_pool_spec_add(&specs);
    if (spec) {
        snprintf(spec->name, sizeof(spec->name), "main");
        spec->cfg = root;
        spec->suffix = "main";
        spec->weight = 2.0;
        spec->demand = 1;
        spec->fixed = 1;
    }
    spec = cpu_pool_spec_add(&specs);
    if (spec) {
        snprintf(spec->name, sizeof(spec->name), "PRACH");
        spec->weight = 1.0;
        spec->demand = prach_threads;
        spec->fixed = 1;
    }
    const int profile = cpu_get_smp_profile(root);
    if (specs.count < 2) {
        fprintf(stderr, "Can't allocate the thread requirements\n");
        exit(1);
    }
    cpu_pool_specs_assign(&specs);
    dsu_thread_set_affinity(specs.specs[0].cpu_set);

    DsuThreadPoolParams params = {};
    params.mode = DSU_POOL_MODE_RT_MUTEX;
    params.nb_threads = specs.specs[1].nb_threads;
    params.cpu_set = specs.specs[1].cpu_set;
    params.numa_mask = specs.specs[1].numa_mask;
    params.thread_flags = 1;
    params.priority = -1;
    snprintf(params.name, sizeof(params.name), "PRACH");
    pools->prach = dsu_thread_pool_new(&params);

    DsuThreadPoolParams drb = {};
    drb.mode = DSU_POOL_MODE_RT_MUTEX;
    drb.nb_threads = drb_threads;
    drb.thread_flags = 0;
    drb.priority = -2;
    snprintf(drb.name, sizeof(drb.name), "DRBs");
    pools->drbs = dsu_thread_pool_new(&drb);
    if (!pools->prach || !pools->drbs) {
        fprintf(stderr, "Can't create the worker pools\n");
        exit(1);
    }
    lte_log_header(log, "# SMP C=%d P=%s PRACH=%d DRBs=%d\n", ncpu, cpu_smp_profile_name(profile),
                   dsu_thread_pool_get_nb_threads(pools->prach),
                   dsu_thread_pool_get_nb_threads(pools->drbs));
    cpu_pool_specs_free(&specs);
}

// The engine queue's standing item that serves the poll set (the console's
// terminal, later the sockets) without waiting, at every step.
typedef struct EnbPollTask {
    DeadlineItem item;
    PollSet *set;
} EnbPollTask;

static int
enb_poll_run(DeadlineItem *item, LteDeadlineQueue *)
{
    EnbPollTask *t = container_of(item, EnbPollTask, item);
    int stop = 0;
    lte_pollset_poll_nowait(t->set, &stop);
    return DEADLINE_RUN_KEEP;
}

// The standing item that runs the task scheduler (remote-API requests and
// timers) on the millisecond clock at every step.
typedef struct EnbSchedTask {
    DeadlineItem item;
    LteTaskScheduler *sched;
} EnbSchedTask;

static int64_t
enb_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int
enb_sched_run(DeadlineItem *item, LteDeadlineQueue *)
{
    EnbSchedTask *t = container_of(item, EnbSchedTask, item);
    lte_task_sched_run(t->sched, enb_now_ms());
    return DEADLINE_RUN_KEEP;
}

// The program's terminal is the console's when it is one and the program
// runs in its foreground (a background job must not take the terminal).
static int
enb_console_tty(void)
{
    if (enb_dry_run || !isatty(STDIN_FILENO))
        return 0;
    const pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg >= 0 && fg == getpgrp();
}

void
enb_loop(JSONValue *root, int radio_mode, const char *prog_path, const char *monitor_cmd)
{
    if (json_get_type(root) != JSON_TYPE_OBJECT)
        json_error_fatal(root, "expecting an object");

    enb_merge_cell_defaults(root, "cell_default", "cell_list");
    enb_merge_cell_defaults(root, "nb_cell_default", "nb_cell_list");
    enb_merge_cell_defaults(root, "nr_cell_default", "nr_cell_list");

    EnbConfig *cfg = enb_parse_config(root);

    LogCtx *log = enb_log_init(root);
    enb_fatal_set_log(log);

    enb_vrb_start(root, prog_path, log);
    enb_read_radio_driver(root, radio_mode);

    EnbPools pools = {};
    enb_pools_init(root, log, &pools);

    // The remote API: requests run on the main thread through the task
    // scheduler, whose tick is the millisecond clock.
    LteTaskScheduler sched;
    if (lte_task_sched_init(&sched, enb_now_ms()) < 0) {
        fprintf(stderr, "Can't create the task scheduler\n");
        exit(1);
    }
    com_set_dry_run(enb_dry_run);
    ComServer *com = com_init("ENB", root, log, &sched);
    if (!com)
        exit(1);
    {
        char version[256];
        enb_version_text(version, sizeof(version), 0);
        version[strcspn(version, "\n")] = 0;
        com_set_version(com, version);
    }
    cfg->prog_path = prog_path;

    cfg->data_hook = enb_data_hook_load(root, prog_path);

    // The base station's own state: its event counters and its console.
    CEventCounters counters = {};
    if (cevent_init(&counters, CEVENT_TYPE_ENB) < 0) {
        fprintf(stderr, "Can't allocate the event counters\n");
        exit(1);
    }
    EnbConsoleCtx con = {};
    con.counters = &counters;
    con.prach_pool = pools.prach;
    con.drb_pool = pools.drbs;
    MonCtx *mon = enb_console_create(&con, enb_console_tty(), prog_path, log);
    if (!mon) {
        fprintf(stderr, "Can't create the console\n");
        exit(1);
    }
    com_attach_monitor(com, mon);

    PollSet *pollset = lte_pollset_new(nullptr);
    LteDeadlineQueue queue;
    lte_deadline_queue_init(&queue);
    EnbPollTask poll_task = {};
    poll_task.set = pollset;
    poll_task.item.run = enb_poll_run;
    if (!pollset) {
        fprintf(stderr, "Can't create the poll set\n");
        exit(1);
    }
    lte_deadline_queue_push_nolock(&queue, &poll_task.item);
    EnbSchedTask sched_task = {};
    sched_task.sched = &sched;
    sched_task.item.run = enb_sched_run;
    lte_deadline_queue_push_nolock(&queue, &sched_task.item);
    if (com_queue_sim_events(com, root, nullptr, nullptr) < 0) {
        fprintf(stderr, "sim_events: %s\n", json_get_error(root));
        exit(10);
    }

    json_check_unused(root, 0);
    json_clear_used(root);

    enb_dry_run_end();

    enb_install_stop_signals();
    // The stop signals may have been blocked by whoever started the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    dsu_threads_started_wait();
    lte_log_begin(log);
    com_start(com);

    // The console starts reading its terminal once everything runs; a -M
    // command runs first.
    mon_attach_pollset(mon, pollset);
    if (monitor_cmd) {
        mon_exec(mon, monitor_cmd);
        fflush(stdout);
    }
    mon_prompt(mon);

    while (!__atomic_load_n(&enb_stop_requested, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&con.quit, __ATOMIC_ACQUIRE))
        lte_deadline_queue_wait(&queue, 10, nullptr);

    lte_deadline_queue_stop(&queue);
    // Requests end before the scheduler that runs them; the scheduler stops
    // before the server is freed, so that no task of it is left.
    com_stop(com);
    lte_task_sched_stop(&sched);
    com_free(com);
    lte_task_sched_end(&sched);
    mon_destroy(mon);
    lte_deadline_queue_end(&queue);
    lte_pollset_free(pollset);
    vrb_print_stats();
    enb_fatal_set_log(nullptr);
    lte_log_free(log);
    dsu_thread_pool_free(pools.prach);
    dsu_thread_pool_free(pools.drbs);
    tvk_hook_ctx_free(cfg->data_hook);
    cevent_free(&counters);
    enb_config_free(cfg);
}
