// Log writer thread, log file, header, cut, rotation and the side file.
//
// Producers never lock: a closed message takes a sequence number by
// fetch-and-add and is exchanged into its ring slot; the writer sleeps on the
// request word with a process-private futex and is woken only when the word
// was 0.
#include "log/log_internal.h"

#include "common/json_write.h"
#include "common/log.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libcutils/thread.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static void take_switch(LogCtx *ctx);

// Takes a pending switch before the message @p seq when the message was
// closed after the switch was asked for.
static void
switch_before(LogCtx *ctx, uint32_t seq)
{
    if (__atomic_load_n(&ctx->switch_pending, __ATOMIC_ACQUIRE) &&
        (int32_t)(seq - __atomic_load_n(&ctx->switch_seq, __ATOMIC_ACQUIRE)) >= 0)
        take_switch(ctx);
}

namespace
{

constexpr uint32_t kRingMask = LOG_RING_SIZE - 1;

int g_dry_run;

void
futex_wake(int *addr, int n)
{
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

long
futex_wait(int *addr, int val, const struct timespec *timeout)
{
    return syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, timeout, nullptr, 0);
}

void
post_request(LogWriter *w, int bit)
{
    int old = __atomic_load_n(&w->requests, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&w->requests, &old, old | bit, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_ACQUIRE)) {
    }
    if (old == 0)
        futex_wake(&w->requests, 1);
}

bool
writer_runs(const LogCtx *ctx)
{
    return ctx->writer->enabled && ctx->writer->running;
}

char *str_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

char *
str_printf(const char *fmt, ...)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    va_list ap;
    va_start(ap, fmt);
    int r = tvk_buf_vprintf(&b, fmt, ap);
    va_end(ap);
    if (r < 0) {
        tvk_buf_free(&b);
        return nullptr;
    }
    return tvk_buf_detach_str(&b, nullptr);
}

void
close_files(LogCtx *ctx)
{
    if (ctx->file) {
        fclose(ctx->file);
        ctx->file = nullptr;
    }
    if (ctx->bin_file) {
        fclose(ctx->bin_file);
        ctx->bin_file = nullptr;
    }
}

void
flush_files(LogCtx *ctx)
{
    if (ctx->file)
        fflush(ctx->file);
    if (ctx->bin_file)
        fflush(ctx->bin_file);
}

// "# <event> on <date> <time>", straight to the file or as a header line.
void
date_line(LogCtx *ctx, const char *event, bool header)
{
    time_t t = (time_t)(lte_log_now_us(ctx) / 1000000);
    struct tm tm;
    localtime_r(&t, &tm);
    const char *fmt = "# %s on %04d-%02d-%02d %02d:%02d:%02d\n";
    if (header)
        lte_log_header(ctx, fmt, event, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
    else
        lte_log_text(ctx, fmt, event, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

/* ---- Side file ---- */

struct BinBlock {
    char name[32];
    int kind;
    void *data;
    int count;
};

void
bin_block_printer(LogCtx *ctx, LogData *b, void *)
{
    BinBlock *bb = reinterpret_cast<BinBlock *>(b->buf);
    if (!bb->data)
        return;
    TVK_ASSERT(bb->kind >= 0 && bb->kind <= 2);
    if (!ctx->bin_file && ctx->path) {
        char *name = str_printf("%s.bin", ctx->path);
        ctx->bin_file = name ? fopen(name, "wb") : nullptr;
        if (!ctx->bin_file)
            lte_stderr_printf(1, "Could not open '%s': %s\n", name ? name : "", strerror(errno));
        tvk_free(name);
    }
    if (ctx->bin_file) {
        static const int kElem[3] = {8, 4, 2};
        const int payload = bb->count * kElem[bb->kind];
        long pos = ftell(ctx->bin_file);
        static const uint8_t zeros[4] = {};
        int pad = (int)((4 - pos % 4) % 4);
        if (pad)
            fwrite(zeros, 1, (size_t)pad, ctx->bin_file);
        const long head_at = pos + pad;
        uint8_t head[12];
        const uint32_t words[3] = {(uint32_t)payload + 8, (uint32_t)bb->kind, (uint32_t)bb->count};
        for (int i = 0; i < 3; i++)
            for (int k = 0; k < 4; k++)
                head[4 * i + k] = (uint8_t)(words[i] >> (8 * k));
        fwrite(head, 1, sizeof(head), ctx->bin_file);
        if (payload > 0)
            fwrite(bb->data, 1, (size_t)payload, ctx->bin_file);
        ctx->bytes += pad + (int64_t)sizeof(head) + payload;
        lte_log_text(ctx, "        Link: %s@%ld\n", bb->name, head_at);
        if (b->msg && b->msg->lines && ctx->hook) {
            LogSinkRecord rec{1, head, bb->data, payload, bb->name};
            ctx->hook(ctx->hook_opaque, &rec, b->msg);
        }
    }
    tvk_free(bb->data);
    bb->data = nullptr;
}

/* ---- Writer ---- */

// A message built by the writer itself.
LogMsg *
writer_msg(LogCtx *ctx, int layer, int level, int64_t time, const char *text)
{
    size_t len = strlen(text);
    LogMsg *m = static_cast<LogMsg *>(tvk_mallocz(sizeof(LogMsg) + len + 1));
    if (!m)
        return nullptr;
    m->layer = (uint32_t)layer;
    m->level = level;
    m->dir = LOG_DIR_NONE;
    m->options = ctx->options[layer];
    m->max_size = (uint16_t)ctx->max_size[layer];
    m->time = time;
    memcpy(m->text, text, len + 1);
    m->text_len = (int)len;
    m->text_capacity = (int)len + 1;
    return m;
}

void
report_lost(LogCtx *ctx, uint32_t lost, int64_t time)
{
    char text[64];
    snprintf(text, sizeof(text), "%u logs skipped\n", lost);
    LogMsg *m = writer_msg(ctx, LOG_LAYER_PROD, LOG_LEVEL_ERROR, time, text);
    if (m) {
        lte_log_write_msg(ctx, m);
        lte_log_msg_free(m);
    }
    lte_stderr_printf(0,
                      "Warning: %u logs skipped, if this message happens too often, you may "
                      "adjust your log configuration\n",
                      lost);
}

void
account_msg(LogCtx *ctx)
{
    if (ctx->bytes > 0)
        ctx->msg_count++;
    if (ctx->msg_count >= __atomic_load_n(&ctx->rotate_count, __ATOMIC_ACQUIRE) ||
        ctx->bytes >= __atomic_load_n(&ctx->rotate_size, __ATOMIC_ACQUIRE)) {
        if (ctx->file && ftello(ctx->file) > 0) {
            lte_log_rotate(ctx);
        } else {
            ctx->bytes = 0;
            ctx->msg_count = 0;
        }
    }
    __atomic_store_n(&ctx->pub_bytes, ctx->bytes, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ctx->pub_msg_count, ctx->msg_count, __ATOMIC_SEQ_CST);
}

// The oldest sequence number that can still be in the ring. When producers
// have lapped the reader, everything older is gone: starting there keeps the
// survivors in order and counts the loss once.
uint32_t
skip_overwritten(LogWriter *w, uint32_t r, uint32_t *lost)
{
    uint32_t wi = (uint32_t)__atomic_load_n(&w->write_index, __ATOMIC_ACQUIRE);
    if ((int32_t)(wi - r) > LOG_RING_SIZE) {
        *lost += wi - LOG_RING_SIZE - r;
        r = wi - LOG_RING_SIZE;
    }
    return r;
}

void
drain(LogCtx *ctx, int64_t *last_time, int *flush_state)
{
    LogWriter *w = ctx->writer;
    for (int k = 0; k < LOG_RING_SIZE; k++) {
        uint32_t lost = 0;
        uint32_t r = skip_overwritten(w, (uint32_t)w->read_index, &lost);
        __atomic_store_n(&w->read_index, (int)r, __ATOMIC_RELEASE);
        LogMsg *m = __atomic_exchange_n(&w->ring[r & kRingMask], nullptr, __ATOMIC_ACQ_REL);
        if (!m) {
            if (lost)
                report_lost(ctx, lost, *last_time);
            break;
        }
        if ((int32_t)(m->seq - r) < 0) {
            // Overwritten slot not yet reclaimed by its producer.
            lte_log_msg_free(m);
            if (lost)
                report_lost(ctx, lost, *last_time);
            break;
        }
        if (m->time < *last_time)
            m->time = *last_time;
        else
            *last_time = m->time;
        lost += m->seq - r;
        if (lost)
            report_lost(ctx, lost, *last_time);
        switch_before(ctx, m->seq);
        lte_log_write_msg(ctx, m);
        account_msg(ctx);
        __atomic_store_n(&w->read_index, (int)(m->seq + 1), __ATOMIC_RELEASE);
        lte_log_msg_free(m);
        *flush_state = 1;
    }
}

void *
writer_main(void *arg)
{
    LogCtx *ctx = static_cast<LogCtx *>(arg);
    LogWriter *w = ctx->writer;
    dsu_thread_set_normal();
    int flush_state = 0;
    int64_t last_time = INT64_MIN;
    int64_t next_error_report = tvk_get_time_ms();
    for (;;) {
        while (__atomic_load_n(&w->requests, __ATOMIC_ACQUIRE) == 0) {
            struct timespec three = {3, 0};
            long r = futex_wait(&w->requests, 0, flush_state ? &three : nullptr);
            if (r < 0 && errno == ETIMEDOUT) {
                flush_state = 2;
                break;
            }
        }
        const int req = __atomic_exchange_n(&w->requests, 0, __ATOMIC_ACQ_REL);
        for (int n = 0; n < LOG_HANDLER_COUNT; n++) {
            if ((req & (LOG_REQ_HANDLER0 << n)) && w->handlers[n].cb)
                w->handlers[n].cb(w->handlers[n].opaque);
        }
        if (req & LOG_REQ_STOP)
            return nullptr;
        if (flush_state == 2 || (req & LOG_REQ_FLUSH)) {
            flush_files(ctx);
            flush_state = 0;
        }
        if (req & LOG_REQ_CUT)
            lte_log_cut(ctx);
        if (req & LOG_REQ_ROTATE)
            lte_log_rotate(ctx);
        // The messages closed before the switch was asked for go to the old
        // file (the drain switches at the first later one), the rest to the new.
        if (req & LOG_REQ_MSG)
            drain(ctx, &last_time, &flush_state);
        if (req & LOG_REQ_SWITCH)
            take_switch(ctx);
        if (ctx->write_error && tvk_get_time_ms() >= next_error_report) {
            lte_stderr_printf(0, "Log file write error: %s\n", strerror(ctx->write_error));
            ctx->write_error = 0;
            next_error_report = tvk_get_time_ms() + 2000;
        }
        dsu_stack_update(nullptr, nullptr, nullptr);
    }
}

void
stop_writer(LogCtx *ctx)
{
    LogWriter *w = ctx->writer;
    if (writer_runs(ctx)) {
        post_request(w, LOG_REQ_STOP);
        dsu_thread_join(w->thread, nullptr);
        w->thread = nullptr;
        w->running = 0;
        if (ctx->file)
            date_line(ctx, "Ended", false);
    }
    uint32_t lost = 0;
    uint32_t expected = skip_overwritten(w, (uint32_t)w->read_index, &lost);
    for (int k = 0; k < LOG_RING_SIZE; k++, expected++) {
        LogMsg *m = __atomic_exchange_n(&w->ring[expected & kRingMask], nullptr, __ATOMIC_ACQ_REL);
        if (!m)
            continue;
        if ((int32_t)(m->seq - expected) >= 0) {
            switch_before(ctx, m->seq);
            lte_log_print_msg(ctx, m);
            __atomic_store_n(&w->read_index, (int)m->seq, __ATOMIC_RELEASE);
        }
        lte_log_msg_free(m);
    }
    take_switch(ctx);
    LogLevelListener *l, *n;
    list_for_each_entry_safe(l, n, &ctx->listeners, link)
    {
        list_del(&l->link);
        tvk_free(l);
    }
    while (__atomic_load_n(&w->rotation_count, __ATOMIC_ACQUIRE) != 0)
        usleep(10000);
}

/* ---- Rotation ---- */

struct RotationPair {
    char *src;
    char *dst;
};

struct RotationJob {
    LogCtx *ctx;
    RotationPair pairs[2];
    int count;
};

void
job_free(RotationJob *job)
{
    for (int i = 0; i < job->count; i++) {
        tvk_free(job->pairs[i].src);
        tvk_free(job->pairs[i].dst);
    }
    tvk_free(job);
}

// Copies one pair; the source is removed only when the copy is complete, so
// that a failed copy (disk full...) loses nothing.
void
copy_pair(const RotationPair &p)
{
    FILE *in = fopen(p.src, "rb");
    if (!in) {
        lte_stderr_printf(0, "Log rotation: can't open source %s: %s\n", p.src, strerror(errno));
        return;
    }
    FILE *out = fopen(p.dst, "wb");
    if (!out) {
        lte_stderr_printf(0, "Log rotation: can't open destination %s: %s\n", p.dst,
                          strerror(errno));
        fclose(in);
        return;
    }
    char *buf = static_cast<char *>(tvk_malloc(32768));
    if (!buf) {
        fclose(in);
        fclose(out);
        return;
    }
    bool ok = true;
    int retries = 0;
    for (;;) {
        size_t n = fread(buf, 1, 32768, in);
        if (n > 0 && fwrite(buf, 1, n, out) != n) {
            lte_stderr_printf(0, "Log rotation: can't write destination %s: %s\n", p.dst,
                              strerror(errno));
            ok = false;
            break;
        }
        if (n < 32768) {
            if (feof(in))
                break;
            if ((errno == EINTR || errno == EAGAIN) && ++retries < 1000) {
                clearerr(in);
                continue;
            }
            lte_stderr_printf(0, "Log rotation: can't read source %s: %s\n", p.src,
                              strerror(errno));
            ok = false;
            break;
        }
    }
    tvk_free(buf);
    fclose(in);
    if (fclose(out) != 0 && ok) {
        lte_stderr_printf(0, "Log rotation: can't write destination %s: %s\n", p.dst,
                          strerror(errno));
        ok = false;
    }
    if (ok)
        remove(p.src);
    else
        lte_stderr_printf(0, "Log rotation: %s kept\n", p.src);
}

void *
rotate_copy_main(void *arg)
{
    RotationJob *job = static_cast<RotationJob *>(arg);
    LogWriter *w = job->ctx->writer;
    dsu_thread_set_idle();
    for (int i = 0; i < job->count; i++)
        copy_pair(job->pairs[i]);
    int count = __atomic_load_n(&w->rotation_count, __ATOMIC_ACQUIRE);
    if (count > 1)
        lte_stderr_printf(0,
                          "Warning: log rotation has occured %d time(s) within %ds,\nyou may "
                          "adjust your log configuration and/or increase rotation threshold.\n",
                          count, (int)((tvk_get_time_ms() - w->rotation_time) / 1000));
    __atomic_store_n(&w->rotation_count, 0, __ATOMIC_SEQ_CST);
    job_free(job);
    return nullptr;
}

// Renames src to dst; across file systems, renames it aside for the copy
// thread. @return 1 when queued for copying
int
move_file(RotationJob *job, const char *src, char *dst)
{
    if (rename(src, dst) == 0) {
        tvk_free(dst);
        return 0;
    }
    int err = errno;
    if (err == EXDEV) {
        char *tmp = str_printf("%s.%s", src, "tmp");
        if (tmp && rename(src, tmp) == 0) {
            job->pairs[job->count++] = {tmp, dst};
            return 1;
        }
        err = errno;
        tvk_free(tmp);
    }
    lte_stderr_printf(0, "Can't move %s to %s: %s\n", src, dst, strerror(err));
    tvk_free(dst);
    return 0;
}

} // namespace

void
lte_log_set_dry_run(int on)
{
    g_dry_run = on != 0;
}

void
log_file_write(LogCtx *ctx, const void *bytes, size_t len)
{
    if (!ctx->file || len == 0)
        return;
    errno = 0;
    size_t n = fwrite(bytes, 1, len, ctx->file);
    if (n == len) {
        ctx->bytes += (int64_t)len;
        return;
    }
    int err = errno ? errno : EIO;
    ctx->write_error = err;
    clearerr(ctx->file);
    if (err == ENOSPC) {
        off_t pos = ftello(ctx->file);
        if (pos >= 0)
            ctx->bytes = pos;
    }
}

void
log_bin_block_release(LogData *b)
{
    if (b->printer == bin_block_printer && b->buf) {
        BinBlock *bb = reinterpret_cast<BinBlock *>(b->buf);
        tvk_free(bb->data);
        bb->data = nullptr;
    }
}

void
log_writer_post_msg(LogCtx *ctx, LogMsg *m)
{
    LogWriter *w = ctx->writer;
    if (!w->enabled) {
        // Without the writer thread each thread prints its own messages: one
        // at a time, under the lock the writer prints under.
        pthread_mutex_lock(&ctx->mutex);
        lte_log_print_msg(ctx, m);
        pthread_mutex_unlock(&ctx->mutex);
        lte_log_msg_free(m);
        return;
    }
    uint32_t seq = (uint32_t)__atomic_fetch_add(&w->write_index, 1, __ATOMIC_ACQ_REL);
    m->seq = seq;
    LogMsg *old = __atomic_exchange_n(&w->ring[seq & kRingMask], m, __ATOMIC_ACQ_REL);
    if (old) {
        // The writer is a whole ring behind: the oldest message is lost.
        lte_log_msg_free(old);
        return;
    }
    post_request(w, LOG_REQ_MSG);
}

LogData *
lte_log_add_bin_data(LogCtx *ctx, const char *name, int kind, void *data, int count)
{
    BinBlock bb = {};
    snprintf(bb.name, sizeof(bb.name), "%s", name ? name : "");
    bb.kind = kind;
    bb.data = data;
    bb.count = count < 0 ? 0 : count;
    LogData *b = lte_log_add_data(ctx, &bb, (int)sizeof(bb), LOG_DATA_ALWAYS, bin_block_printer,
                                  nullptr);
    if (!b)
        tvk_free(data);
    return b;
}

// Takes @p f (or no file) as the log file under the name @p path (owned).
static void
install_file(LogCtx *ctx, FILE *f, char *path)
{
    // Other threads read the name (lte_log_get_path): it changes under the
    // mutex, and a reopen under the same name keeps the stored text.
    pthread_mutex_lock(&ctx->mutex);
    if (path && ctx->path && !strcmp(path, ctx->path)) {
        tvk_free(path);
    } else {
        tvk_free(ctx->path);
        ctx->path = path;
    }
    pthread_mutex_unlock(&ctx->mutex);
    ctx->file = f;
    ctx->open_time = time(nullptr);
    if (f) {
        if (ctx->header_buf.len)
            fwrite(ctx->header_buf.data, 1, ctx->header_buf.len, f);
        fflush(f);
    }
    ctx->bytes = (int64_t)ctx->header_buf.len;
    ctx->msg_count = 0;
}

// With @p fatal a failure ends the process (the start-up's own open);
// otherwise it is reported and the log goes on without a file.
static int
open_file(LogCtx *ctx, const char *path, bool fatal)
{
    const char *open_path = path;
    if (g_dry_run) {
        if (access(path, F_OK) == 0 && access(path, R_OK) == 0 && access(path, W_OK) != 0)
            return -1;
        open_path = "/dev/null";
    }
    FILE *f = fopen(open_path, ctx->append ? "ab+" : "wb+");
    if (!f)
        lte_stderr_printf(fatal ? 1 : 0, "Could not open log file '%s': %s\n", path,
                          strerror(errno));
    install_file(ctx, f, tvk_strdup(path));
    return 0;
}

int
lte_log_open_file(LogCtx *ctx, const char *path)
{
    return open_file(ctx, path, true);
}

int
lte_log_open(LogCtx *ctx, const char *program_name, const char *path)
{
    close_files(ctx);
    if (lte_log_open_file(ctx, path) < 0)
        return -1;
    if (!ctx->dir) {
        // Remote requests keep their files in this directory.
        char *copy = tvk_strdup(path);
        char real[PATH_MAX];
        if (copy && realpath(dirname(copy), real))
            ctx->dir = tvk_strdup(real);
        tvk_free(copy);
    }
    struct utsname u;
    if (uname(&u) == 0)
        lte_log_header(ctx, "# %s version 2025-06-13, gcc 9.2.1, glibc 2.29, %s %s %s\n",
                       program_name, u.sysname, u.machine, u.release);
    else
        lte_log_header(ctx, "# %s version 2025-06-13, gcc 9.2.1, glibc 2.29\n", program_name);
    return 0;
}

// The writer's side of lte_log_switch_file.
static void
take_switch(LogCtx *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    const int pending = ctx->switch_pending;
    FILE *f = ctx->switch_file;
    char *path = ctx->switch_path;
    __atomic_store_n(&ctx->switch_pending, 0, __ATOMIC_RELEASE);
    ctx->switch_file = nullptr;
    ctx->switch_path = nullptr;
    pthread_mutex_unlock(&ctx->mutex);
    if (!pending)
        return;
    close_files(ctx);
    install_file(ctx, f, path);
}

char *
lte_log_get_path(LogCtx *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    const char *p = ctx->switch_pending ? ctx->switch_path : ctx->path;
    char *copy = p ? tvk_strdup(p) : nullptr;
    pthread_mutex_unlock(&ctx->mutex);
    return copy;
}

int
lte_log_switch_file(LogCtx *ctx, const char *path)
{
    FILE *f = nullptr;
    char *copy = nullptr;
    if (path && path[0]) {
        // Non-blocking, so that a FIFO planted under the name cannot hold us.
        int fd = open(path,
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                              (ctx->append ? O_APPEND : 0),
                      0644);
        if (fd < 0)
            return errno;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return EINVAL;
        }
        if ((!ctx->append && ftruncate(fd, 0) != 0) ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        f = fdopen(fd, ctx->append ? "ab+" : "wb+");
        copy = tvk_strdup(path);
        if (!f || !copy) {
            const int err = errno ? errno : ENOMEM;
            if (f)
                fclose(f);
            else
                close(fd);
            tvk_free(copy);
            return err;
        }
    }
    if (!writer_runs(ctx)) {
        close_files(ctx);
        install_file(ctx, f, copy);
        return 0;
    }
    pthread_mutex_lock(&ctx->mutex);
    if (ctx->switch_file)
        fclose(ctx->switch_file);
    tvk_free(ctx->switch_path);
    ctx->switch_file = f;
    ctx->switch_path = copy;
    __atomic_store_n(&ctx->switch_seq,
                     (uint32_t)__atomic_load_n(&ctx->writer->write_index, __ATOMIC_ACQUIRE),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->switch_pending, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ctx->mutex);
    post_request(ctx->writer, LOG_REQ_SWITCH);
    return 0;
}

static bool
real_inside(const LogCtx *ctx, const char *real)
{
    const size_t n = strlen(ctx->dir);
    if (strncmp(real, ctx->dir, n) != 0)
        return false;
    return real[n] == 0 || real[n] == '/' || (n == 1 && ctx->dir[0] == '/');
}

int
lte_log_dir_inside(const LogCtx *ctx, const char *dir)
{
    char real[PATH_MAX];
    if (!ctx->dir || !dir || strlen(dir) >= PATH_MAX || !realpath(dir, real))
        return 0;
    return real_inside(ctx, real);
}

int
lte_log_path_inside(const LogCtx *ctx, const char *path)
{
    if (!ctx->dir || !path || strlen(path) >= PATH_MAX)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..") || strlen(name) > NAME_MAX)
        return 0;
    char parent[PATH_MAX];
    if (!slash)
        snprintf(parent, sizeof(parent), ".");
    else if (slash == path)
        snprintf(parent, sizeof(parent), "/");
    else
        snprintf(parent, sizeof(parent), "%.*s", (int)(slash - path), path);
    if (!lte_log_dir_inside(ctx, parent))
        return 0;
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return 0;
    return 1;
}

void
lte_log_header(LogCtx *ctx, const char *format, ...)
{
    if (!ctx->file)
        return;
    va_list ap;
    va_start(ap, format);
    if (writer_runs(ctx)) {
        fprintf(stderr, "Warning, log header added while log fifo is running");
        vfprintf(stderr, format, ap);
        va_end(ap);
        return;
    }
    TvkBuf line;
    tvk_buf_init_empty(&line);
    int r = tvk_buf_vprintf(&line, format, ap);
    va_end(ap);
    if (r > 0) {
        tvk_buf_append(&ctx->header_buf, line.data, line.len);
        lte_log_write_raw(ctx, line.data, line.len);
        fflush(ctx->file);
    }
    tvk_buf_free(&line);
}

void
lte_log_write_config(LogCtx *ctx, JSONValue *config)
{
    size_t len = 0;
    char *text = json_to_string_used_sorted(config, &len);
    if (!text)
        return;
    // Twice the text, and never below zlib's own bound for tiny texts.
    uLongf out_len = (uLongf)std::max<size_t>(2 * len, compressBound((uLong)len));
    Bytef *out = static_cast<Bytef *>(tvk_malloc(out_len));
    if (out && compress(out, &out_len, reinterpret_cast<const Bytef *>(text), (uLong)len) == Z_OK) {
        char *b64 = tvk_base64_encode(out, out_len);
        if (b64)
            lte_log_header(ctx, "# CFG=%s\n", b64);
        tvk_free(b64);
    }
    tvk_free(out);
    tvk_free(text);
}

void
lte_log_begin(LogCtx *ctx)
{
    ctx->start_time = lte_log_now_us(ctx);
    if (ctx->file)
        date_line(ctx, "Started", true);
    LogWriter *w = ctx->writer;
    if (w->enabled && !w->running) {
        DsuThreadAttr attr = {};
        attr.flags = DSU_THREAD_SET_SYSNAME;
        snprintf(attr.name, sizeof(attr.name), "ltelog");
        if (dsu_thread_create(&w->thread, writer_main, ctx, &attr) != 0) {
            fprintf(stderr, "Can't create log thread\n");
            exit(1);
        }
        w->running = 1;
        // Messages closed before the start wait in the ring.
        post_request(w, LOG_REQ_MSG);
    }
}

void
lte_log_flush(LogCtx *ctx)
{
    if (writer_runs(ctx))
        post_request(ctx->writer, LOG_REQ_FLUSH);
    else
        flush_files(ctx);
}

void
lte_log_request_cut(LogCtx *ctx)
{
    if (writer_runs(ctx))
        post_request(ctx->writer, LOG_REQ_CUT);
    else
        lte_log_cut(ctx);
}

void
lte_log_request_rotate(LogCtx *ctx)
{
    if (writer_runs(ctx))
        post_request(ctx->writer, LOG_REQ_ROTATE);
    else
        lte_log_rotate(ctx);
}

void
lte_log_cut(LogCtx *ctx)
{
    if (!ctx->path) {
        lte_stderr_printf(0, "No log file set: cut impossible\n");
        return;
    }
    date_line(ctx, "Ended by cut", false);
    close_files(ctx);
    char *path = tvk_strdup(ctx->path);
    if (access(path, F_OK) == 0) {
        remove(path);
        char *bin = str_printf("%s.bin", path);
        if (bin && access(bin, F_OK) == 0)
            remove(bin);
        tvk_free(bin);
    }
    open_file(ctx, path, false);
    tvk_free(path);
    date_line(ctx, "Cut", false);
}

void
lte_log_rotate(LogCtx *ctx)
{
    if (!ctx->path) {
        lte_stderr_printf(0, "No log file set: rotate impossible\n");
        return;
    }
    if (ctx->rotate_path && !strcmp(ctx->rotate_path, "/dev/null")) {
        lte_log_cut(ctx);
        return;
    }
    LogWriter *w = ctx->writer;
    if (__atomic_add_fetch(&w->rotation_count, 1, __ATOMIC_SEQ_CST) > 1) {
        // A copy of an earlier rotation still runs. Truncating the current
        // file now would throw its content away: keep writing to it and try
        // again after another threshold's worth.
        ctx->bytes = 0;
        ctx->msg_count = 0;
        return;
    }
    date_line(ctx, "Ended by rotation", false);
    close_files(ctx);
    char *path = tvk_strdup(ctx->path);
    RotationJob *job = tvk_new<RotationJob>();
    if (path && job && access(path, F_OK) == 0) {
        job->ctx = ctx;
        char *dest = __atomic_exchange_n(&ctx->save_name, nullptr, __ATOMIC_ACQ_REL);
        if (!dest) {
            time_t t = ctx->open_time ? (time_t)ctx->open_time : time(nullptr);
            struct tm tm;
            localtime_r(&t, &tm);
            char stamp[64];
            strftime(stamp, sizeof(stamp), "%Y%m%d.%H:%M:%S", &tm);
            if (ctx->rotate_path) {
                char *base_copy = tvk_strdup(path);
                dest = str_printf("%s/%s.%s", ctx->rotate_path, basename(base_copy), stamp);
                tvk_free(base_copy);
            } else {
                dest = str_printf("%s.%s", path, stamp);
            }
            // Two rotations within one second would get the same name, and
            // the second would silently replace the first file.
            char *unique = dest;
            for (int k = 1; unique && access(unique, F_OK) == 0 && k < 1000; k++) {
                char *next = str_printf("%s.%d", dest, k);
                if (unique != dest)
                    tvk_free(unique);
                unique = next;
            }
            if (unique != dest) {
                tvk_free(dest);
                dest = unique;
            }
        }
        if (dest) {
            char *bin = str_printf("%s.bin", path);
            char *bin_dest = str_printf("%s.%s", dest, "bin");
            move_file(job, path, dest);
            if (bin && bin_dest && access(bin, R_OK) == 0)
                move_file(job, bin, bin_dest);
            else
                tvk_free(bin_dest);
            tvk_free(bin);
        }
        w->rotation_time = tvk_get_time_ms();
    }
    DsuThreadAttr attr = {};
    attr.detached = 1;
    snprintf(attr.name, sizeof(attr.name), "log_rotate");
    if (!job || job->count == 0 || dsu_thread_create(nullptr, rotate_copy_main, job, &attr) != 0) {
        if (job)
            job_free(job);
        __atomic_sub_fetch(&w->rotation_count, 1, __ATOMIC_SEQ_CST);
    }
    open_file(ctx, path ? path : ctx->path, false);
    tvk_free(path);
    date_line(ctx, "Rotated", false);
}

void
lte_log_set_rotate_size(LogCtx *ctx, int64_t bytes)
{
    __atomic_store_n(&ctx->rotate_size, bytes < 1000 ? 1000 : bytes, __ATOMIC_SEQ_CST);
}

void
lte_log_set_rotate_count(LogCtx *ctx, int64_t count)
{
    __atomic_store_n(&ctx->rotate_count, count < 10 ? 10 : count, __ATOMIC_SEQ_CST);
}

int64_t
lte_log_get_rotate_size(const LogCtx *ctx)
{
    int64_t v = __atomic_load_n(&ctx->rotate_size, __ATOMIC_ACQUIRE);
    return v == INT64_MAX ? 0 : v;
}

int64_t
lte_log_get_rotate_count(const LogCtx *ctx)
{
    int64_t v = __atomic_load_n(&ctx->rotate_count, __ATOMIC_ACQUIRE);
    return v == INT64_MAX ? 0 : v;
}

int
lte_log_set_rotate_path(LogCtx *ctx, const char *dir)
{
    if (!dir) {
        tvk_free(ctx->rotate_path);
        ctx->rotate_path = nullptr;
        return 0;
    }
    if (access(dir, R_OK) != 0)
        return -1;
    char *copy = tvk_strdup(dir);
    if (!copy)
        return -1;
    size_t n = strlen(copy);
    if (n > 1 && copy[n - 1] == '/')
        copy[n - 1] = 0;
    tvk_free(ctx->rotate_path);
    ctx->rotate_path = copy;
    return 0;
}

int
lte_log_add_handler(LogCtx *ctx, LogHandlerFn *cb, void *opaque)
{
    for (int n = 0; n < LOG_HANDLER_COUNT; n++) {
        if (!ctx->writer->handlers[n].cb) {
            ctx->writer->handlers[n].cb = cb;
            ctx->writer->handlers[n].opaque = opaque;
            return n;
        }
    }
    return -1;
}

int
lte_log_run_handler(LogCtx *ctx, int n)
{
    if (n < 0 || n >= LOG_HANDLER_COUNT)
        return 0;
    if (writer_runs(ctx)) {
        post_request(ctx->writer, LOG_REQ_HANDLER0 << n);
        return 1;
    }
    auto &h = ctx->writer->handlers[n];
    return h.cb ? h.cb(h.opaque) : 0;
}

FILE *
lte_log_open_bin(LogCtx *ctx)
{
    if (!ctx->path)
        return nullptr;
    char *name = str_printf("%s.bin", ctx->path);
    FILE *f = name ? fopen(name, "rb") : nullptr;
    tvk_free(name);
    return f;
}

void
lte_log_free(LogCtx *ctx)
{
    if (!ctx)
        return;
    stop_writer(ctx);
    take_switch(ctx);
    close_files(ctx);
    lte_log_set_hook(ctx, nullptr, nullptr);
    tvk_free(ctx->writer);
    tvk_free(ctx->dir);
    tvk_buf_free(&ctx->capture_buf);
    tvk_buf_free(&ctx->header_buf);
    tvk_free(ctx->rotate_path);
    tvk_free(ctx->save_name);
    tvk_free(ctx->path);
    pthread_mutex_destroy(&ctx->mutex);
    tvk_free(ctx);
    log_clear_open_msg();
}

void
lte_log_abort(LogCtx *ctx)
{
    lte_log_text(ctx, "# Aborting\n");
    stop_writer(ctx);
    lte_log_text(ctx, "# Aborted\n");
    close_files(ctx);
}
