// Start-up helpers of the base-station program: stop flag, dry run,
// command-line options and the appliance-model lookup.
#include "enb/startup.h"

#include "common/json_parse.h"
#include "enb/enb_loop.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

int32_t enb_stop_requested;
int32_t enb_dry_run;

void
enb_on_stop_signal(int sig)
{
    (void)sig;
    __atomic_store_n(&enb_stop_requested, 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void
enb_install_stop_signals(void)
{
    signal(SIGINT, enb_on_stop_signal);
    signal(SIGTERM, enb_on_stop_signal);
}

void
enb_set_dry_run(void)
{
    printf("Dry run mode enabled\n");
    enb_dry_run = 1;
    dsu_set_realtime(0);
}

void
enb_dry_run_end(void)
{
    if (!enb_dry_run)
        return;
    printf("\nDry run mode successful\n");
    // Threads still in their set-up (binding to the heap and setting their
    // NUMA policy through libnuma) must not race the exit handlers.
    dsu_threads_started_wait();
    exit(0);
}

void
enb_parse_options(JSONParseContext *ctx, int argc, char **argv, EnbOptions *opts)
{
    opts->radio_mode = ENB_RADIO_CONFIGURED;
    opts->monitor_cmd = NULL;
    opts->conf_file = NULL;
    int c;
    while ((c = getopt(argc, argv, ENB_OPTSTRING)) != -1) {
        switch (c) {
        case 'D':
            json_parse_ctx_define(ctx, optarg);
            break;
        case 'm':
            break; // taken by the allocator
        case 'M':
            opts->monitor_cmd = optarg;
            break;
        case 'n':
            opts->radio_mode = ENB_RADIO_DUMMY_RT;
            break;
        case 'N':
            opts->radio_mode = ENB_RADIO_DUMMY;
            break;
        case 'd':
            enb_set_dry_run();
            opts->radio_mode = ENB_RADIO_DUMMY;
            break;
        case 'h':
            enb_usage();
        default:
            exit(1); // getopt has printed why
        }
    }
    if (argc - optind != 1)
        enb_usage();
    opts->conf_file = argv[optind];
}

/* ---- Appliance model ---- */

// Row 0 is the unknown model; the codes of the product line follow.
static const LteHwModel lte_hw_models[11] = {
        {"?", 0},   {"NVA", 1}, {"NVB", 2}, {"NVC", 3},  {"NVD", 4},  {"NVE", 5},
        {"NVF", 6}, {"NVG", 7}, {"NVH", 8}, {"NVGX", 7}, {"NVHX", 8},
};

static const LteHwModel *lte_hw_model_cached;

const LteHwModel *
lte_hw_model_lookup(const char *text)
{
    const char *s = text;
    while (*s >= 'A' && *s <= 'Z')
        s++;
    size_t n = (size_t)(s - text);
    if (*s == '-') {
        const char *d = s + 1;
        int digits = 0;
        while (*d >= '0' && *d <= '9') {
            d++;
            digits++;
        }
        if (digits != 10 || (*d != '\0' && *d != '\n'))
            return &lte_hw_models[0];
    } else if (*s != '\0' && *s != '\n') {
        return &lte_hw_models[0];
    }
    for (int i = 1; i < 11; i++) {
        if (strlen(lte_hw_models[i].code) == n && memcmp(lte_hw_models[i].code, text, n) == 0)
            return &lte_hw_models[i];
    }
    return &lte_hw_models[0];
}

const LteHwModel *
lte_get_hw_model(void)
{
    if (lte_hw_model_cached)
        return lte_hw_model_cached;
    char *text = tvk_load_file("/etc/.tervalink-product/hostname", NULL, 50, 1);
    if (!text) {
        const char *env = getenv("HOSTNAME");
        if (env)
            text = tvk_strdup(env);
    }
    lte_hw_model_cached = text ? lte_hw_model_lookup(text) : &lte_hw_models[0];
    tvk_free(text);
    return lte_hw_model_cached;
}
