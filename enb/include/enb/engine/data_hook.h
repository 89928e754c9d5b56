/// Loading of the optional data-hook plug-in (`data_hook`).
#pragma once

#include "common/hook/hook_host.h"
#include "common/json.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The path of the plug-in: @p path itself when it is absolute or when
/// @p prog_path has no '/', else the directory of @p prog_path, '/' and
/// @p path. @return a new string (tvk_free).
char *enb_data_hook_path(const char *prog_path, const char *path);
/// Reads `data_hook` (optional string) of @p root and loads the plug-in:
/// the context handed to its tvk_hook_init(), with the plug-in's version
/// checked. Every failure prints its message on standard error and exits with
/// status 1. The library stays loaded. @return the context (freed with
/// tvk_hook_ctx_free()), or null when `data_hook` is absent.
TvkHookCtx *enb_data_hook_load(const JSONValue *root, const char *prog_path);

#ifdef __cplusplus
}
#endif
