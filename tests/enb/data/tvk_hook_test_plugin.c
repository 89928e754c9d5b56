/* A data-hook plug-in for the tests, built as C from the plug-in interface
 * header alone. TVK_HOOK_TEST_MODE selects a behaviour: "fail" (init fails),
 * "v0" (leaves its version at 0), "observe" (observe hook only); otherwise
 * both hooks. The modify hook appends "hk" through the copy function; on
 * hook id 2 it copies twice. */
#include "tvk_hook.h"

#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int tvk_hook_test_observed;
EXPORT int tvk_hook_test_released;
EXPORT int tvk_hook_test_host_version;

static int
test_modify(TvkHookCtx *ctx, TvkHookPoint *pt)
{
    (void)ctx;
    const int len = pt->data_len;
    if (!pt->copy)
        return -1;
    if (pt->id == 2 && pt->copy(pt, len + 1) < 0)
        return -1;
    if (pt->copy(pt, len + 2) < 0)
        return -1;
    pt->data[len] = 'h';
    pt->data[len + 1] = 'k';
    return 0;
}

static int
test_observe(TvkHookCtx *ctx, TvkHookPoint *pt)
{
    (void)ctx;
    tvk_hook_test_observed += pt->data_len;
    return 0;
}

static void
test_release(TvkHookCtx *ctx)
{
    (void)ctx;
    tvk_hook_test_released++;
}

EXPORT int
tvk_hook_init(TvkHookCtx *ctx)
{
    const char *mode = getenv("TVK_HOOK_TEST_MODE");
    if (!mode)
        mode = "";
    if (!strcmp(mode, "fail"))
        return -1;
    /* The host version, read where the interface puts it: offset 8. */
    unsigned short v;
    memcpy(&v, (const unsigned char *)ctx + 8, sizeof(v));
    tvk_hook_test_host_version = v;
    if (strcmp(mode, "v0") != 0)
        ctx->plugin_version = v;
    ctx->release = test_release;
    ctx->observe = test_observe;
    if (strcmp(mode, "observe") != 0)
        ctx->modify = test_modify;
    return 0;
}
