/// The log services the radio host uses. The host writes on the "TRX" layer
/// and prints its fatal reports through lte_stderr_printf(). When the
/// runtime's log is not part of the build, a minimal local version with the
/// same signatures stands in for it (messages go to standard output).
#pragma once

#if __has_include("common/log.h")
#include "common/log.h"
#define TRX_HAVE_RUNTIME_LOG 1
#else
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

extern "C" {

enum {
    LOG_LAYER_TRX = 50,
    LOG_LAYER_COUNT = 52,
};
enum {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
};

typedef void LogLevelListenerFn(void *opaque, int level);

/// Stand-in context: per-layer levels and one level listener per layer.
struct LogCtx {
    uint8_t level[LOG_LAYER_COUNT];
    LogLevelListenerFn *listener[LOG_LAYER_COUNT];
    void *listener_opaque[LOG_LAYER_COUNT];
};

LogCtx *lte_log_new(int use_writer_thread);
void lte_log_free(LogCtx *ctx);
void lte_log_use_layer(LogCtx *ctx, int layer);
void lte_log_set_level(LogCtx *ctx, int layer, int level);
int lte_log_add_level_listener(LogCtx *ctx, int layer, LogLevelListenerFn *cb, void *opaque);
int lte_log_start(LogCtx *ctx, int layer, int level);
void lte_log_set_ids(LogCtx *ctx, int ue_id, int dir, int cell);
int lte_vlog(LogCtx *ctx, const char *format, va_list ap);
int lte_log_printf(LogCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void lte_log_stop(LogCtx *ctx);
int lte_stderr_printf(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // extern "C"
#endif
