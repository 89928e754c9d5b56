// The base-station driver: the start-up steps from the configuration tree
// to a running radio, the main loop, and the shut-down in the reverse order.
#include "enb/ngap/ngap_ue.h"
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
#include "common/timer.h"
#include "enb/engine/data_hook.h"
#include "enb/engine/enb_cmd.h"
#include "enb/engine/enb_s1ap.h"
#include "enb/x2ap/enb_x2ap.h"
#include "enb/m2ap/enb_m2ap.h"
#include "enb/xnap/enb_xnap.h"
#include "enb/ngap/ng_ho.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/engine/engine.h"
#include "enb/engine/rf_port_params.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/lte_cell/pws.h"
#include "enb/lte_cell/test_ue.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/job.h"
#include "libcutils/thread.h"
#include "libltephy/vrb.h"
#include "network/network.h"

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

// The LDPC accelerator client writes its lines to the log at debug level.
static void
vrb_log_cb(void *opaque, const char *format, va_list ap)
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
static int
enb_vrb_start(JSONValue *root, const char *prog_path, LogCtx *log)
{
    int started = 0;
    VrbConfig cfg = {};
    char *path = vrb_parse_config(root, prog_path, &cfg.pcie_addr, &cfg.vfio_token, &cfg.pool_size,
                                  &cfg.burst_size);
    if (path && !enb_dry_run) {
        cfg.lib_path = path;
        cfg.log_cb = vrb_log_cb;
        cfg.log_opaque = log;
        vrb_init(&cfg);
        started = 1;
    }
    tvk_free(path);
    return started;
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

// Requested DL and UL thread counts of a port, by CPU profile: the first row
// whose largest load (antennas x sample rate, Hz) is at least the port's.
typedef struct EnbThreadRow {
    int count;
    double max_load; ///< 0: no limit
} EnbThreadRow;

static const EnbThreadRow enb_dl_rows[4][7] = {
        {{1, 23.04e6}, {2, 30.72e6}, {4, 61.44e6}, {6, 122.88e6}, {8, 0}},
        {{1, 30.72e6}, {2, 61.44e6}, {3, 122.88e6}, {4, 245.76e6}, {5, 384e6}, {6, 0}},
        {{1, 61.44e6}, {2, 122.88e6}, {3, 245.76e6}, {4, 491.52e6}, {6, 0}},
        {{1, 122.88e6}, {2, 245.76e6}, {3, 491.52e6}, {4, 0}},
};
static const EnbThreadRow enb_ul_rows[4][7] = {
        {{1, 23.04e6}, {2, 30.72e6}, {4, 61.44e6}, {6, 122.88e6}, {8, 0}},
        {{1, 30.72e6},
         {2, 61.44e6},
         {3, 92.16e6},
         {4, 122.88e6},
         {5, 245.76e6},
         {6, 368.64e6},
         {8, 0}},
        {{1, 30.72e6}, {2, 61.44e6}, {3, 122.88e6}, {4, 245.76e6}, {5, 0}},
        {{1, 61.44e6}, {2, 122.88e6}, {3, 245.76e6}, {4, 0}},
};

int
enb_port_thread_count(int profile, int ul, double load)
{
    const EnbThreadRow *rows = (ul ? enb_ul_rows : enb_dl_rows)[profile & 3];
    for (int i = 0;; i++)
        if (rows[i].max_load == 0 || load <= rows[i].max_load)
            return rows[i].count;
}

// The worker pools: "PRACH", "DRBs" and a DL and an UL pool per RF port, on
// the cores the CPU assignment gives them; the main thread is pinned to the
// cores of "main".
typedef struct EnbPools {
    DsuThreadPool *prach;
    DsuThreadPool *drbs;
    int port_count;
    DsuThreadPool **dl; ///< per port (owned array; the pools are in the port records)
    DsuThreadPool **ul;
} EnbPools;

static void
enb_pools_init(JSONValue *root, EnbConfig *cfg, const EnbRfSetup *rf, LogCtx *log, EnbPools *pools)
{
    const int ncpu = cpu_set_default_cores(root, CPU_DEFAULT_WARN_HT);
    int ncells = cfg->cell_count + cfg->nr_cell_count;
    for (int i = 0; i < cfg->nb_cell_count; i++)
        ncells += cfg->nb_cells[i].operation_mode == LTE_NB_OP_MODE_STANDALONE;
    const int prach_default = ncells > 0 ? (int)ceil(pow((double)ncells, 0.75)) : 1;
    const int prach_threads =
            json_get_int_range_opt_fatal(root, "prach_nb_threads", 1, 14, prach_default);
    const int drb_threads =
            json_get_int_range_opt_fatal(root, "drbs_nb_threads", 1, ncells > 1 ? ncells : 1, 1);
    uint64_t all_nodes = 0;
    for (int p = 0; p < cfg->rf_port_count; p++)
        all_nodes |= (uint64_t)cfg->rf_ports[p].numa_nodes;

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
        spec->nodes = all_nodes;
    }
    spec = cpu_pool_spec_add(&specs);
    if (spec) {
        snprintf(spec->name, sizeof(spec->name), "PRACH");
        spec->weight = 1.0;
        spec->demand = prach_threads;
        spec->fixed = 1;
        spec->nodes = all_nodes;
    }
    const int profile = cpu_get_smp_profile(root);
    const int resolved = cpu_smp_profile_resolve(profile, lte_get_hw_model()->hw_class,
                                                 dsu_cpu_set_bogomips(nullptr));
    for (int ul = 0; ul < 2; ul++)
        for (int p = 0; p < cfg->rf_port_count; p++) {
            const RfPortConfig *pc = &cfg->rf_ports[p];
            spec = cpu_pool_spec_add(&specs);
            if (!spec)
                break;
            cpu_pool_name(spec->name, sizeof(spec->name), ul ? CPU_POOL_UL : CPU_POOL_DL, p, -1);
            spec->cfg = pc->obj;
            spec->suffix = ul ? "ul" : "dl";
            spec->weight =
                    (double)(ul ? pc->n_antenna_ul : pc->n_antenna_dl) * rf->ports[p].sample_rate;
            spec->demand = enb_port_thread_count(resolved, ul, spec->weight);
            spec->nodes = (uint64_t)pc->numa_nodes;
        }
    if (specs.count < 2 + 2 * cfg->rf_port_count) {
        fprintf(stderr, "Can't allocate the thread requirements\n");
        exit(1);
    }
    cpu_pool_specs_assign(&specs);
    dsu_thread_set_affinity(specs.specs[0].cpu_set);

    char line[256 + 32 * ENB_MAX_RF_PORTS];
    int len = snprintf(line, sizeof(line), "# SMP C=%d P=%s", ncpu, cpu_smp_profile_name(profile));

    DsuThreadPoolParams params = {};
    params.mode = DSU_POOL_MODE_RT_MUTEX;
    params.nb_threads = specs.specs[1].nb_threads;
    params.cpu_set = specs.specs[1].cpu_set;
    params.numa_mask = specs.specs[1].numa_mask;
    params.thread_flags = 1;
    params.priority = -1;
    snprintf(params.name, sizeof(params.name), "PRACH");
    pools->prach = dsu_thread_pool_new(&params);
    if (!pools->prach) {
        fprintf(stderr, "Can't create the worker pools\n");
        exit(1);
    }
    cfg->prach_pool = pools->prach;
    len += snprintf(line + len, sizeof(line) - (size_t)len, " PRACH=%d",
                    dsu_thread_pool_get_nb_threads(pools->prach));

    DsuThreadPoolParams drb = {};
    drb.mode = DSU_POOL_MODE_RT_MUTEX;
    drb.nb_threads = drb_threads;
    drb.thread_flags = 0;
    drb.priority = -2;
    snprintf(drb.name, sizeof(drb.name), "DRBs");
    pools->drbs = dsu_thread_pool_new(&drb);
    if (!pools->drbs) {
        fprintf(stderr, "Can't create the worker pools\n");
        exit(1);
    }
    cfg->drb_pool = pools->drbs;
    len += snprintf(line + len, sizeof(line) - (size_t)len, " DRBs=%d",
                    dsu_thread_pool_get_nb_threads(pools->drbs));

    pools->port_count = cfg->rf_port_count;
    pools->dl = static_cast<DsuThreadPool **>(
            tvk_mallocz(sizeof(DsuThreadPool *) * (size_t)(cfg->rf_port_count + 1)));
    pools->ul = static_cast<DsuThreadPool **>(
            tvk_mallocz(sizeof(DsuThreadPool *) * (size_t)(cfg->rf_port_count + 1)));
    for (int p = 0; p < cfg->rf_port_count; p++) {
        RfPortConfig *pc = &cfg->rf_ports[p];
        DsuThreadPoolParams pp;
        cpu_pool_params(&pp, &specs.specs[2 + p], 1);
        pc->dl_pool = dsu_thread_pool_new(&pp);
        cpu_pool_params(&pp, &specs.specs[2 + cfg->rf_port_count + p], 0);
        pc->ul_pool = dsu_thread_pool_new(&pp);
        if (!pc->dl_pool || !pc->ul_pool) {
            fprintf(stderr, "Can't create the worker pools\n");
            exit(1);
        }
        pools->dl[p] = pc->dl_pool;
        pools->ul[p] = pc->ul_pool;
        if (len < (int)sizeof(line) - 32)
            len += snprintf(line + len, sizeof(line) - (size_t)len, " RF%d=%d/%d", p,
                            dsu_thread_pool_get_nb_threads(pc->dl_pool),
                            dsu_thread_pool_get_nb_threads(pc->ul_pool));
    }
    lte_log_header(log, "%s\n", line);
    cpu_pool_specs_free(&specs);
}

static void
enb_pools_free(EnbConfig *cfg, EnbPools *pools)
{
    dsu_thread_pool_free(pools->prach);
    dsu_thread_pool_free(pools->drbs);
    for (int p = 0; p < cfg->rf_port_count; p++) {
        dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
        dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
        cfg->rf_ports[p].dl_pool = cfg->rf_ports[p].ul_pool = nullptr;
    }
    tvk_free(pools->dl);
    tvk_free(pools->ul);
}

// Driver events reach the base station once it exists; the slot holds it.
typedef struct EnbDriverSlot {
    EnbCtx *enb; ///< null until the base station is set up
} EnbDriverSlot;

static EnbDriverSlot enb_driver_slot;

static void
enb_trx_event_cb(void *slot, TrxHostEvent *ev)
{
    EnbCtx *enb = __atomic_load_n(&static_cast<EnbDriverSlot *>(slot)->enb, __ATOMIC_ACQUIRE);
    if (enb)
        enb_trx_event(enb, ev);
}

// Loads the radio driver: the configured one, or "dummy" with -n, -N, -d.
static TrxDriverState *
enb_radio_driver_load(JSONValue *root, int radio_mode, const char *prog_path, LogCtx *log)
{
    JSONValue *rf = json_get_object_fatal(root, "rf_driver");
    TrxLoadRequest req = {};
    req.prog_path = prog_path;
    req.event_cb = enb_trx_event_cb;
    req.event_opaque = &enb_driver_slot;
    req.rf_driver = rf;
    req.log = log;
    if (radio_mode != ENB_RADIO_CONFIGURED) {
        json_object_set(rf, "name", json_new_string("dummy"));
        req.name = "dummy";
        if (radio_mode == ENB_RADIO_DUMMY_RT)
            json_object_set(rf, "realtime", json_new_int(1));
        // The configured driver's own keys are not read: none is unused.
        json_mark_used(rf);
    } else {
        req.path = json_get_string_opt_fatal(rf, "path", nullptr);
    }
    TrxDriverState *s = trx_driver_load(&req);
    if (!s) {
        fprintf(stderr, "Could not initialize RF driver\n");
        exit(1);
    }
    return s;
}

// A base station whose cells give it no TTI (none configured) keeps its
// clocks on the system's milliseconds instead: this standing item runs the
// task scheduler (remote-API requests and timers, in ms since it started)
// and the main timer wheel (ms since the base station was built) at every
// engine step.
typedef struct EnbSchedTask {
    DeadlineItem item;
    LteTaskScheduler *sched;
    TimerWheel *wheel;
    int64_t wheel_start_ms;
    int64_t sched_start_ms;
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
    const int64_t now = enb_now_ms();
    lte_task_sched_run(t->sched, now - t->sched_start_ms);
    lte_timer_wheel_run(t->wheel, now - t->wheel_start_ms + 1);
    return DEADLINE_RUN_KEEP;
}

// The network context's settings: those of the base-station configuration
// (borrowed: the context copies what it keeps) and the transport settings
// read with it.
static void
enb_network_config_fill(EnbNetworkConfig *n, const EnbConfig *cfg)
{
    n->gtp_addr = cfg->gtp_addr;
    n->mme_list = cfg->mme_list;
    n->mme_count = cfg->mme_count;
    n->amf_list = cfg->amf_list;
    n->amf_count = cfg->amf_count;
    n->sctp_send_size = cfg->sctp_send_size;
    n->sctp_max_attempts = cfg->sctp_max_attempts;
    n->sctp_cn_out_streams = cfg->sctp_cn_out_streams;
    n->cn_timer = cfg->cn_timer;
    n->in_flight_data_threshold = (int64_t)cfg->in_flight_data_threshold;
    n->x2ap_bind_addr = cfg->x2ap_bind_addr;
    n->x2_peers = cfg->x2_peers;
    n->x2_peer_count = cfg->x2_peer_count;
    n->x2_timer = cfg->x2_timer;
    n->xnap_bind_addr = cfg->xnap_bind_addr;
    n->xn_peers = cfg->xn_peers;
    n->xn_peer_count = cfg->xn_peer_count;
    n->xn_timer = cfg->xn_timer;
    n->mbmsgw_addr = cfg->mbmsgw_addr;
    n->m2ap_bind_addr = cfg->m2ap_bind_addr;
    n->m2_timer = cfg->m2_timer;
    n->mbms_gtp_u_port = cfg->mbms_gtp_u_port;
    n->mbs_gtp_u_port = cfg->mbs_gtp_u_port;
    n->gtp_payload_mtu = cfg->gtp_payload_mtu;
    n->gtp_ip_udp_overhead = cfg->gtp_ip_udp_overhead;
    n->gtp_socket_size = cfg->gtp_socket_size;
    n->gtp_use_send_recv_mmsg = cfg->gtp_use_send_recv_mmsg;
    n->gtp_use_gso = cfg->gtp_use_gso;
    n->gtp_use_packet_bundling = cfg->gtp_use_packet_bundling;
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

    // 1. Per-type cell defaults.
    enb_merge_cell_defaults(root, "cell_default", "cell_list");
    enb_merge_cell_defaults(root, "nb_cell_default", "nb_cell_list");
    enb_merge_cell_defaults(root, "nr_cell_default", "nr_cell_list");

    // 2. The base-station configuration.
    EnbConfig *cfg = enb_parse_config(root);
    cfg->prog_path = prog_path;
    EnbNetworkConfig net_cfg = {};
    enb_network_parse_transport(&net_cfg, root);
    enb_network_config_fill(&net_cfg, cfg);

    // 3. Log.
    LogCtx *log = enb_log_init(root);
    enb_fatal_set_log(log);

    // 4, 5. Cells on their RF ports, centre frequencies, bandwidths, the
    // cells' offsets; the TRX parameter block.
    EnbRfSetup rf = {};
    enb_rf_ports_place(&rf, cfg);
    enb_rf_ports_params_init(&rf, cfg);

    // 6. Accelerator.
    cfg->vrb_enabled = (uint8_t)enb_vrb_start(root, prog_path, log);

    // 7. Gains.
    enb_rf_ports_read_gains(&rf, cfg);

    // 8. Radio driver.
    TrxDriverState *trx = enb_radio_driver_load(root, radio_mode, prog_path, log);

    // 9. Converters, sample rates, sub-bands, summary lines, parameters,
    // power offsets, NUMA nodes.
    enb_rf_ports_radio_setup(&rf, cfg, trx, enb_dry_run);

    // 10. Worker pools.
    EnbPools pools = {};
    enb_pools_init(root, cfg, &rf, log, &pools);
    cfg->dl_no_output_wait = 1;
    cfg->port_jobs = 1;

    // 11. The task scheduler: remote-API requests and timers run on the main
    // thread, once per TTI (the engine's TTI counter, from 0).
    LteTaskScheduler sched;
    const int64_t sched_start_ms = enb_now_ms();
    if (lte_task_sched_init(&sched, 0) < 0) {
        fprintf(stderr, "Can't create the task scheduler\n");
        exit(1);
    }

    // 12. Remote API.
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

    // 13. Data-hook plug-in.
    cfg->data_hook = enb_data_hook_load(root, prog_path);

    // 14. The base station with its console, remote-API messages, RF ports
    // and cells; driver events are taken from here on.
    cfg->log = log;
    cfg->task_sched = &sched;
    cfg->com = com;
    cfg->console_tty = (uint8_t)enb_console_tty();
    EnbCtx *enb = lte_enb_init(trx, &rf.params, cfg);
    if (!enb)
        exit(1);
    S1apHost s1ap_host;
    NgapHost ngap_host = {};
    {
        EnbNetworkHost host = {};
        host.wheel = &enb->wheel;
        host.log = log;
        host.com = com;
        host.has_lte = cfg->cell_count + cfg->nb_cell_count > 0;
        host.has_nr = cfg->nr_cell_count > 0;
        host.has_lte_5gc = cfg->n_5gc_cells > 0;
        host.dry_run = (uint8_t)enb_dry_run;
        host.counters = &enb->counters;
        // received user data is spread over the TTIs at the cells' DL capacity
        net_cfg.gtp_rx_budget = (int32_t)enb->dl_capacity;
        net_cfg.gtp_rx_timestamps = cfg->kpi_integrity;
        enb_network_init(enb->net, &net_cfg, &host);
        enb_test_ue_tunnels_open(enb);
        enb->poll_task.state = 1;
        tvk_free(net_cfg.x2_allowed);
        tvk_free(net_cfg.xn_allowed);
        enb_s1ap_host_init(&s1ap_host, cfg, enb->net);
        enb_s1ap_host_set_cells(&s1ap_host, enb);
        s1ap_host.ops.update_cell_barring = enb_update_cell_barring;
        s1ap_host.ops.page = enb_s1ap_page;
        s1ap_host.ops.warning = enb_s1ap_warning;
        s1ap_host.opaque = enb;
        enb_s1ap_ue_install(&s1ap_host, enb);
        enb_x2ap_host_init(enb, cfg, &s1ap_host);
        enb_m2ap_install(enb);
        if ((cfg->n_5gc_cells > 0 || cfg->nr_cell_count > 0) &&
            enb_ngap_host_init(&ngap_host, enb) < 0)
            exit(1);
        if (cfg->n_5gc_cells > 0) {
            enb_xnap_host_init(enb, &ngap_host);
            enb_ng_ho_install(&ngap_host);
        }
    }
    EnbSchedTask sched_task = {};
    sched_task.sched = &sched;
    sched_task.wheel = &enb->wheel;
    sched_task.wheel_start_ms = enb->start_ms;
    sched_task.sched_start_ms = sched_start_ms;
    sched_task.item.run = enb_sched_run;
    const int engine_ticks = enb->phase_events[0] > 0;
    if (!engine_ticks)
        lte_deadline_queue_push_nolock(&enb->queue, &sched_task.item);
    __atomic_store_n(&enb_driver_slot.enb, enb, __ATOMIC_RELEASE);

    // 15. Simulation events, then the -M command as a "cmd" event: it runs
    // on the first pass of the task scheduler, like any simulation event.
    if (com_queue_sim_events(com, root, nullptr, nullptr) < 0) {
        fprintf(stderr, "sim_events: %s\n", json_get_error(root));
        exit(10);
    }
    if (monitor_cmd) {
        JSONValue *ev = json_new_object();
        json_object_set(ev, "event", json_new_string("cmd"));
        json_object_set(ev, "cmd", json_new_string(monitor_cmd));
        const int r = com_dispatch_event(com, ev);
        json_free(ev);
        if (r < 0) {
            fprintf(stderr, "Could not queue the monitor command\n");
            exit(1);
        }
    }

    // 16. Cell descriptions for the driver: LTE cells, then NB-IoT
    // carriers, then NR cells. The host keeps the array until the driver
    // ends.
    int trx_cell_count = 0;
    TrxCellInfo *trx_cells = enb_trx_cell_info_build(enb, &trx_cell_count);
    trx_set_cell_info(trx, trx_cells, trx_cell_count);

    // 17. Configuration into the log header, unused properties.
    lte_log_write_config(log, root);
    json_check_unused(root, 0);
    json_clear_used(root);

    // 18. Dry run: stops here.
    enb_dry_run_end();

    // 19. Stop signals, real-time main thread, workers released.
    enb_install_stop_signals();
    // The stop signals may have been blocked by whoever started the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    dsu_thread_set_rt_priority(1);
    dsu_threads_started_wait();

    // 20. Radio driver start.
    if (trx_start(trx) < 0) {
        fprintf(stderr, "Could not start RF driver\n");
        exit(1);
    }

    // 21. The working records and converters are no longer needed.
    enb_rf_ports_work_free(&rf);

    // 22. Network, cells, remote-API thread, watchdog, log writer.
    enb_network_start(enb->net);
    enb_start_cells(enb);
    com_start(com);
    DsuWatchdog watchdog = {};
    dsu_watchdog_add(&watchdog, "main");
    dsu_watchdog_start(0);
    lte_log_begin(log);

    // The console starts reading its terminal once everything runs.
    mon_attach_pollset(enb->mon, enb->console_set);
    mon_prompt(enb->mon);

    // Main loop: one engine step at a time until a stop is asked for.
    // The deferred tasks run once per TTI. While no TTI comes (the radio
    // not started yet, or stalled), they still run every
    // ENB_SCHED_IDLE_MS so that the remote API keeps answering; their time
    // stays the TTI counter.
    enum { ENB_SCHED_IDLE_MS = 10 };
    int64_t first_tti_ms = 0;
    int64_t last_sched_ms = enb_now_ms();
    while (!__atomic_load_n(&enb_stop_requested, __ATOMIC_ACQUIRE)) {
        const int r = enb_run_once(enb);
        if (r == ENB_STATE_STOP)
            break;
        if (r == ENB_STATE_NEW_TTI) {
            if (enb_get_tti(enb) == 1)
                first_tti_ms = enb_now_ms();
            lte_task_sched_run(&sched, enb_get_tti(enb));
            last_sched_ms = enb_now_ms();
            __atomic_store_n(&watchdog.kicked, 1, __ATOMIC_SEQ_CST);
        } else if (!engine_ticks) {
            __atomic_store_n(&watchdog.kicked, 1, __ATOMIC_SEQ_CST);
        } else if (enb_now_ms() - last_sched_ms >= ENB_SCHED_IDLE_MS) {
            lte_task_sched_run(&sched, enb_get_tti(enb));
            last_sched_ms = enb_now_ms();
        }
    }

    if (log->level[LOG_LAYER_PHY] >= LOG_LEVEL_INFO) {
        EnbEngineStats st;
        enb_engine_get_stats(enb, &st);
        const int64_t tti = enb_get_tti(enb);
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
        lte_log_set_phy_ids(log, -1, -1, -1, 25 /* "SLOT" */);
        lte_log_printf(log,
                       "Engine stopped: %ld TTIs in %ld ms, %ld completions dropped, %ld late "
                       "TTIs\n",
                       (long)tti, (long)(tti > 0 ? enb_now_ms() - first_tti_ms : 0),
                       (long)st.dropped_events, (long)enb->late_ttis);
        lte_log_stop(log);
    }

    // Shut-down, in the reverse order.
    enb_stop_cells(enb);
    com_stop(com);
    lte_task_sched_stop(&sched);
    __atomic_store_n(&enb_driver_slot.enb, nullptr, __ATOMIC_RELEASE);
    X2apHost *x2ap_host = enb->x2ap_host;
    XnapHost *xnap_host = enb->xnap_host;
    lte_enb_end(enb);
    enb_x2ap_host_free(x2ap_host);
    enb_xnap_host_free(xnap_host);
    enb_s1ap_host_free(&s1ap_host);
    enb_ngap_host_free(&ngap_host);
    trx_driver_end(trx);
    enb_trx_cell_info_free(trx_cells, trx_cell_count);
    vrb_print_stats();
    if (cfg->vrb_enabled)
        vrb_end();
    enb_fatal_set_log(nullptr);
    lte_log_free(log);
    com_free(com);
    lte_task_sched_end(&sched);
    trx_params_free(&rf.params);
    enb_pools_free(cfg, &pools);
    tvk_hook_ctx_free(cfg->data_hook);
    enb_config_free(cfg);
    dsu_watchdog_stop();
}
