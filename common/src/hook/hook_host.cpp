// The host side of the data-hook interface.
#include "common/hook/hook_host.h"

#include "libcutils/alloc.h"

#include <string.h>

// TvkHookPoint::host_flags: the data is a buffer the copy function made.
static const int32_t HOOK_DATA_COPIED = 1;

TvkHookCtx *
tvk_hook_ctx_new(void *opaque)
{
    TvkHookCtx *ctx = static_cast<TvkHookCtx *>(tvk_mallocz(sizeof(TvkHookCtx)));
    if (!ctx)
        return nullptr;
    ctx->host_opaque = opaque;
    ctx->host_version = TVK_HOOK_HOST_VERSION;
    return ctx;
}

void
tvk_hook_ctx_free(TvkHookCtx *ctx)
{
    if (!ctx)
        return;
    if (ctx->release)
        ctx->release(ctx);
    tvk_free(ctx);
}

void
hook_point_init(TvkHookPoint *pt, int id, uint8_t *data, int len, int max_len)
{
    memset(pt, 0, sizeof(*pt));
    pt->id = id;
    pt->data = data;
    pt->data_len = len;
    pt->max_len = max_len;
    pt->copy = max_len != 0 ? tvk_hook_copy : nullptr;
}

void
hook_point_set_rrc_info(TvkHookPoint *pt, int ue_id, int channel, int cell_id)
{
    const int32_t id = ue_id;
    const uint16_t cid = (uint16_t)cell_id;
    memcpy(pt->info, &id, 4);
    pt->info[4] = (uint8_t)channel;
    memcpy(pt->info + 6, &cid, 2);
}

int
tvk_hook_copy(TvkHookPoint *pt, int new_len)
{
    if (new_len < 0 || (pt->max_len > 0 && pt->max_len < new_len))
        return -1;
    uint8_t *nb = static_cast<uint8_t *>(tvk_malloc(new_len > 0 ? (size_t)new_len : 1));
    if (!nb)
        return -1;
    const int keep = pt->data_len < new_len ? pt->data_len : new_len;
    if (keep > 0 && pt->data)
        memcpy(nb, pt->data, (size_t)keep);
    if (new_len > keep)
        memset(nb + (keep > 0 ? keep : 0), 0, (size_t)(new_len - (keep > 0 ? keep : 0)));
    // A second copy replaces the first one's buffer, which only the host
    // knows about.
    if (pt->host_flags & HOOK_DATA_COPIED)
        tvk_free(pt->data);
    pt->data = nb;
    pt->data_len = new_len;
    pt->host_flags |= HOOK_DATA_COPIED;
    return 0;
}

int
hook_point_data_is_copy(const TvkHookPoint *pt)
{
    return (pt->host_flags & HOOK_DATA_COPIED) != 0;
}
