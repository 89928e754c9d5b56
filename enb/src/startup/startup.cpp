// Start-up helpers of the base-station program: stop flag, dry run,
// command-line options and the appliance-model lookup.
#include "enb/startup.h"

#include "common/json_parse.h"
#include "enb/enb_loop.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"

#include <execinfo.h>
#include <initializer_list>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENB_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ENB_SANITIZER_BUILD 1
#endif
#endif

#ifndef ENB_SANITIZER_BUILD
namespace
{

// Writes a string to standard error (async-signal-safe).
void
crash_write(const char *s)
{
    size_t n = strlen(s);
    while (n > 0) {
        const ssize_t w = write(2, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

// Hexadecimal text of @p v in @p buf (at least 19 bytes), async-signal-safe.
const char *
crash_hex(uintptr_t v, char *buf)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0 && n < 16);
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < n; i++)
        buf[2 + i] = tmp[n - 1 - i];
    buf[2 + n] = 0;
    return buf;
}

void
enb_on_crash(int sig, siginfo_t *info, void *uctx)
{
    (void)uctx;
    char hex[24];
    crash_write("\nfatal signal ");
    const char *name = sig == SIGSEGV  ? "SIGSEGV"
                       : sig == SIGBUS ? "SIGBUS"
                       : sig == SIGFPE ? "SIGFPE"
                                       : "SIGILL";
    crash_write(name);
    crash_write(" at address ");
    crash_write(crash_hex((uintptr_t)(info ? info->si_addr : nullptr), hex));
    crash_write(", thread ");
    crash_write(crash_hex((uintptr_t)gettid(), hex));
    crash_write("; backtrace:\n");
    void *frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
    // The handler was installed with SA_RESETHAND: returning re-runs the
    // faulting instruction under the default action. A signal sent by
    // raise() or kill() is sent again.
    if (info && info->si_code <= 0)
        raise(sig);
}

} // namespace
#endif

void
enb_install_crash_report(void)
{
#ifndef ENB_SANITIZER_BUILD
    // backtrace() loads its unwinder on first use: done here, not in the
    // handler, where the loader's locks may be held.
    void *frame;
    (void)backtrace(&frame, 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = enb_on_crash;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigaction(sig, &sa, nullptr);
#endif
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
