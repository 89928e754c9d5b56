// NR uplink HARQ soft buffers: reference counting, early release of the
// storage once the transport block is received, and the accelerator hook.
#include "harq/nr_harq_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <type_traits>

static_assert(std::is_standard_layout_v<NrHarqBuf>);

namespace
{

const NrAccelOps *accel_ops;
void *accel_opaque;

} // namespace

const NrAccelOps *
nr_accel_ops(void **opaque)
{
    *opaque = accel_opaque;
    return accel_ops;
}

int
nr_accel_set_ops(const NrAccelOps *ops, void *opaque)
{
    if (ops && (!ops->harq_proc_new || !ops->harq_proc_release || !ops->harq_proc_delete ||
                !ops->alloc_dec_op_group || !ops->dec_cb || !ops->dec_cb_group))
        return -1;
    accel_ops = ops;
    accel_opaque = ops ? opaque : nullptr;
    return 0;
}

NrHarqBuf *
nr_harq_buf_new(uint8_t free_when_done, uint8_t use_accel)
{
    NrHarqBuf *h = static_cast<NrHarqBuf *>(tvk_mallocz(sizeof(NrHarqBuf)));
    if (!h)
        return nullptr;
    h->ref_count = 1;
    h->free_when_done = free_when_done;
    h->use_accel = use_accel;
    if (use_accel && accel_ops)
        h->accel = accel_ops->harq_proc_new(accel_opaque);
    return h;
}

NrHarqBuf *
nr_harq_buf_ref(NrHarqBuf *h)
{
    std::atomic_ref<int32_t>(h->ref_count).fetch_add(1, std::memory_order_relaxed);
    return h;
}

void
nr_harq_buf_unref(NrHarqBuf *h)
{
    const int32_t old =
            std::atomic_ref<int32_t>(h->ref_count).fetch_sub(1, std::memory_order_acq_rel);
    TVK_ASSERT(old > 0);
    if (old != 1)
        return;
    if (h->n_cb > 0)
        nr_harq_buf_release(h);
    if (h->use_accel && h->accel && accel_ops)
        accel_ops->harq_proc_delete(accel_opaque, &h->accel);
    tvk_free(h);
}

void
nr_harq_buf_done(NrHarqBuf *h)
{
    h->done = 1;
    if (h->free_when_done && h->n_cb > 0)
        nr_harq_buf_release(h);
}

void
nr_harq_buf_release(NrHarqBuf *h)
{
    tvk_free(h->ranges);
    h->ranges = nullptr;
    if (h->use_accel) {
        if (h->accel && accel_ops && h->n_cb > 0)
            accel_ops->harq_proc_release(accel_opaque, h->accel, h->n_cb);
    } else {
        tvk_free(h->soft);
        h->soft = nullptr;
    }
    h->n_cb = 0;
}

void
nr_harq_buf_invalidate(NrHarqBuf *h)
{
    h->tb_bytes = 0;
}
