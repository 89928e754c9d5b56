// The data-hook plug-in: found beside the program or at an absolute path,
// loaded once, and kept for the whole run.
#include "enb/engine/data_hook.h"

#include "common/json_field.h"
#include "libcutils/alloc.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

char *
enb_data_hook_path(const char *prog_path, const char *path)
{
    const char *slash = prog_path ? strrchr(prog_path, '/') : nullptr;
    if (path[0] == '/' || !slash)
        return tvk_strdup(path);
    const int dir_len = (int)(slash - prog_path);
    const size_t size = (size_t)dir_len + strlen(path) + 2;
    char *full = static_cast<char *>(tvk_malloc(size));
    snprintf(full, size, "%.*s/%s", dir_len, prog_path, path);
    return full;
}

TvkHookCtx *
enb_data_hook_load(const JSONValue *root, const char *prog_path)
{
    const char *name = json_get_string_opt_fatal(root, "data_hook", nullptr);
    if (!name)
        return nullptr;
    char *path = enb_data_hook_path(prog_path, name);
    if (access(path, R_OK) != 0) {
        fprintf(stderr, "Could not find '%s'\n", path);
        exit(1);
    }
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "Could not load '%s' (%s)\n", path, dlerror());
        exit(1);
    }
    TvkHookInitFn *init = reinterpret_cast<TvkHookInitFn *>(dlsym(lib, "tvk_hook_init"));
    if (!init) {
        fprintf(stderr, "Could not find tvk_hook_init function in %s\n", path);
        dlclose(lib);
        exit(1);
    }
    TvkHookCtx *ctx = tvk_hook_ctx_new(nullptr);
    if (!ctx) {
        fprintf(stderr, "Could not allocate the data hook context\n");
        exit(1);
    }
    if (init(ctx) < 0) {
        fprintf(stderr, "Error during %s init\n", path);
        dlclose(lib);
        exit(1);
    }
    if (ctx->plugin_version != ctx->host_version) {
        fprintf(stderr, "Incompatible version %d for %s, expected version %d\n",
                ctx->plugin_version, path, ctx->host_version);
        dlclose(lib);
        exit(1);
    }
    tvk_free(path);
    return ctx;
}
