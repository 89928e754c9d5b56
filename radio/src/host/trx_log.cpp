// Stand-in for the runtime's log while it is not part of the build: one
// message per thread, built in a thread-local buffer and printed at once.
#include "trx_log.h"

#ifndef TRX_HAVE_RUNTIME_LOG
#include "libcutils/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace
{
thread_local char msg_buf[4096];
thread_local size_t msg_len;
thread_local int msg_dir = -1;
} // namespace

LogCtx *
lte_log_new(int)
{
    LogCtx *ctx = tvk_new<LogCtx>();
    if (ctx)
        memset(ctx->level, LOG_LEVEL_ERROR, sizeof(ctx->level));
    return ctx;
}

void
lte_log_free(LogCtx *ctx)
{
    tvk_free(ctx);
}

void
lte_log_use_layer(LogCtx *, int)
{
}

void
lte_log_set_level(LogCtx *ctx, int layer, int level)
{
    ctx->level[layer] = (uint8_t)level;
    if (ctx->listener[layer])
        ctx->listener[layer](ctx->listener_opaque[layer], level);
}

int
lte_log_add_level_listener(LogCtx *ctx, int layer, LogLevelListenerFn *cb, void *opaque)
{
    ctx->listener[layer] = cb;
    ctx->listener_opaque[layer] = opaque;
    cb(opaque, ctx->level[layer]);
    return 0;
}

int
lte_log_start(LogCtx *, int, int)
{
    msg_len = 0;
    msg_dir = -1;
    return 1;
}

void
lte_log_set_ids(LogCtx *, int, int dir, int)
{
    msg_dir = dir;
}

int
lte_vlog(LogCtx *, const char *format, va_list ap)
{
    if (msg_len < sizeof(msg_buf) - 1) {
        int n = vsnprintf(msg_buf + msg_len, sizeof(msg_buf) - msg_len, format, ap);
        if (n > 0)
            msg_len += (size_t)n < sizeof(msg_buf) - msg_len ? (size_t)n
                                                             : sizeof(msg_buf) - msg_len - 1;
    }
    return (int)msg_len;
}

int
lte_log_printf(LogCtx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = lte_vlog(ctx, format, ap);
    va_end(ap);
    return n;
}

void
lte_log_stop(LogCtx *)
{
    msg_buf[msg_len] = 0;
    const char *dir = msg_dir == 0 ? "FROM " : msg_dir == 1 ? "TO " : "";
    printf("[TRX] %s%s%s", dir, msg_buf, msg_len > 0 && msg_buf[msg_len - 1] == '\n' ? "" : "\n");
    msg_len = 0;
}

int
lte_stderr_printf(int status, const char *format, ...)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    fprintf(stderr, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    if (status != 0)
        exit(status);
    return n;
}
#endif // !TRX_HAVE_RUNTIME_LOG
