// Up/down-converter control: the converter's command runs as a child with
// its standard output on a pipe; its NAME=VALUE lines configure the
// converter and its ports.
#include "radio/udc.h"

#include "host/trx_host.h"

#include "common/json_field.h"
#include "common/log.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum {
    UDC_READ_SIZE = 1024,
};

static int udc_fd_walk_forced;

void
udc_force_fd_walk(int on)
{
    udc_fd_walk_forced = on;
}

void
udc_parse(UdcConverter *conv, JSONValue *cfg, int index)
{
    memset(conv, 0, sizeof(*conv));
    conv->config = cfg;
    conv->index = index;
    init_list_head(&conv->ports);
    conv->freq_min = INT64_MAX;
    conv->args = json_get_string_fatal(cfg, "args");
    conv->cmd = json_get_path_fatal(cfg, "cmd");
    if (json_object_get(cfg, "lo_freq"))
        conv->lo_freq = llround(json_get_double_fatal(cfg, "lo_freq") * 1e6);
    conv->tx_power_offset = (float)json_get_double_opt_fatal(cfg, "tx_power_offset", 0);
}

UdcPort *
udc_add_port(UdcConverter *conv, int64_t freq, int32_t bandwidth)
{
    UdcPort *p = tvk_new<UdcPort>();
    if (!p)
        return nullptr;
    p->freq = freq;
    p->bandwidth = bandwidth;
    p->tx_power_max = 100000.0f;
    p->tx_gain_margin = 0;
    p->conv = conv;
    list_add_tail(&p->link, &conv->ports);
    int64_t lo = freq - bandwidth / 2, hi = freq + bandwidth / 2;
    if (lo < conv->freq_min)
        conv->freq_min = lo;
    if (hi > conv->freq_max)
        conv->freq_max = hi;
    conv->port_count++;
    return p;
}

void
udc_free(UdcConverter *conv)
{
    while (!list_empty(&conv->ports)) {
        UdcPort *p = list_first_entry(&conv->ports, UdcPort, link);
        list_del(&p->link);
        tvk_free(p);
    }
    tvk_free(conv->cmd);
    memset(conv, 0, sizeof(*conv));
    init_list_head(&conv->ports);
}

static UdcPort *
udc_port_at(UdcConverter *conv, long n)
{
    long i = 0;
    UdcPort *p;
    list_for_each_entry(p, &conv->ports, link)
    {
        if (i++ == n)
            return p;
    }
    return nullptr;
}

/* ---- The child's descriptors ---- */

// Every descriptor from 3 up is closed in the child. Where the C library
// can close a whole range this costs one action; elsewhere the open
// descriptors are listed from /proc/self/fd, so that a large open-files
// limit is never walked.
static int
udc_close_from_3(posix_spawn_file_actions_t *fa)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!udc_fd_walk_forced)
        return posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536)
            max = 65536;
        for (long fd = 3; fd < max; fd++)
            if (fcntl((int)fd, F_GETFD) >= 0 && posix_spawn_file_actions_addclose(fa, (int)fd))
                return -1;
        return 0;
    }
    int self = dirfd(d);
    int ret = 0;
    while (struct dirent *e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        int fd = atoi(e->d_name);
        if (fd >= 3 && fd != self && posix_spawn_file_actions_addclose(fa, fd) != 0) {
            ret = -1;
            break;
        }
    }
    closedir(d);
    return ret;
}

/* ---- The answer ---- */

// One NAME=VALUE line (terminated; the name part is cut in place).
// @return 0, or -1 for a port number out of range.
static int
udc_parse_line(UdcConverter *conv, char *line)
{
    char *eq = strchr(line, '=');
    if (!eq)
        return 0;
    *eq = '\0';
    const char *name = line, *value = eq + 1;
    size_t len = (size_t)(eq - line), k = len;
    while (k > 0 && isdigit((unsigned char)name[k - 1]))
        k--;
    if (k < len) {
        if (k == 0)
            return 0;
        long n = strtol(name + k, nullptr, 0);
        UdcPort *p = n >= 0 ? udc_port_at(conv, n) : nullptr;
        if (!p) {
            fprintf(stderr, "[UDC#%d] Bad RF port index %ld\n", conv->index, n);
            return -1;
        }
        if (k == 12 && !memcmp(name, "TX_POWER_MAX", 12))
            p->tx_power_max = strtof(value, nullptr);
        else if (k == 14 && !memcmp(name, "TX_GAIN_MARGIN", 14))
            p->tx_gain_margin = strtof(value, nullptr);
        return 0;
    }
    if (!strcmp(name, "LO_FREQ"))
        conv->lo_freq = strtoll(value, nullptr, 0);
    else if (!strcmp(name, "TX_POWER_OFFSET"))
        conv->tx_power_offset += strtof(value, nullptr);
    return 0;
}

static void
udc_log_line(LogCtx *log, bool logging, const char *line)
{
    if (logging && log->max_size[LOG_LAYER_TRX] > 0)
        lte_log_printf(log, "        %s\n", line);
}

// The child's argument vector: the command, its arguments, the frequency
// range, the LO and each port's frequency and bandwidth. The numbers are
// written into one block after the pointers; one tvk_free releases all.
static char **
udc_build_argv(const UdcConverter *conv, bool verbose)
{
    enum { NUM = 24 };
    const size_t max_args = 8 + 3 * (size_t)conv->port_count;
    const size_t max_nums = 3 + 2 * (size_t)conv->port_count;
    char **argv = static_cast<char **>(
            tvk_malloc(max_args * sizeof(char *) + max_nums * NUM));
    if (!argv)
        return nullptr;
    char *num = reinterpret_cast<char *>(argv + max_args);
    size_t n = 0;
    auto add_num = [&](int64_t v) {
        snprintf(num, NUM, "%" PRId64, v);
        argv[n++] = num;
        num += NUM;
    };
    static char empty[] = "";
    argv[n++] = conv->cmd ? conv->cmd : empty;
    argv[n++] = conv->args ? const_cast<char *>(conv->args) : empty;
    add_num(conv->freq_min);
    add_num(conv->freq_max);
    static char lo_opt[] = "--lo", port_opt[] = "-p", verbose_opt[] = "-v";
    if (conv->lo_freq) {
        argv[n++] = lo_opt;
        add_num(conv->lo_freq);
    }
    const UdcPort *p;
    list_for_each_entry(p, &conv->ports, link)
    {
        argv[n++] = port_opt;
        add_num(p->freq);
        add_num(p->bandwidth);
    }
    if (verbose)
        argv[n++] = verbose_opt;
    argv[n] = nullptr;
    return argv;
}

int
udc_configure(TrxDriverState *s, UdcConverter *conv)
{
    LogCtx *log = s ? trx_host(s)->log : nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        fprintf(stderr, "Can't open pipe: %s\n", strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int ret = udc_close_from_3(&fa);

    char **argv = udc_build_argv(conv, log && log->level[LOG_LAYER_TRX] >= LOG_LEVEL_DEBUG);
    if (!argv)
        ret = ENOMEM;

    pid_t pid = -1;
    if (ret == 0)
        ret = posix_spawn(&pid, argv[0], &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (ret != 0) {
        fprintf(stderr, "[UDC#%d] %s error: %s\n", conv->index, conv->cmd ? conv->cmd : "",
                strerror(ret));
        tvk_free(argv);
        close(fds[0]);
        return -1;
    }
    tvk_free(argv);

    const bool logging = log && log->level[LOG_LAYER_TRX] >= LOG_LEVEL_INFO &&
                         lte_log_start(log, LOG_LAYER_TRX, LOG_LEVEL_INFO);
    if (logging)
        lte_log_printf(log, "configure udc port %d\n", conv->index);

    // Lines may arrive split over several reads: the unfinished part waits
    // for the rest in `pending` (grown as needed, one byte kept for the
    // terminator).
    char *pending = nullptr;
    size_t pending_len = 0, pending_cap = 0;
    int result = 0;
    char buf[UDC_READ_SIZE];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "[UDC#%d] Read error: %s\n", conv->index, strerror(errno));
            result = -1;
            break;
        }
        if (n == 0) {
            // The last line may lack its newline.
            if (pending_len) {
                pending[pending_len] = '\0';
                udc_log_line(log, logging, pending);
                if (udc_parse_line(conv, pending) < 0)
                    result = -1;
            }
            break;
        }
        if (pending_len + (size_t)n + 1 > pending_cap) {
            size_t cap = pending_cap ? pending_cap : (size_t)UDC_READ_SIZE;
            while (cap < pending_len + (size_t)n + 1)
                cap *= 2;
            char *grown = static_cast<char *>(tvk_realloc(pending, cap));
            if (!grown) {
                fprintf(stderr, "[UDC#%d] Out of memory\n", conv->index);
                result = -1;
                break;
            }
            pending = grown;
            pending_cap = cap;
        }
        memcpy(pending + pending_len, buf, (size_t)n);
        pending_len += (size_t)n;
        size_t start = 0;
        char *nl;
        while ((nl = static_cast<char *>(memchr(pending + start, '\n', pending_len - start)))) {
            char *line = pending + start;
            *nl = '\0';
            start = (size_t)(nl - pending) + 1;
            udc_log_line(log, logging, line);
            if (udc_parse_line(conv, line) < 0) {
                result = -1;
                break;
            }
        }
        if (result < 0)
            break;
        memmove(pending, pending + start, pending_len - start);
        pending_len -= start;
    }
    tvk_free(pending);
    if (logging)
        lte_log_stop(log);
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (result < 0)
        return -1;
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "[UDC#%d] Configure failed\n", conv->index);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fprintf(stderr, "[UDC#%d] Configure exited with error %d\n", conv->index,
                WEXITSTATUS(status));
        return -1;
    }
    if (conv->lo_freq == 0) {
        fprintf(stderr, "[UDC#%d] LO freq not set\n", conv->index);
        return -1;
    }
    return 0;
}
