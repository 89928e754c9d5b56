// The downlink subframe node: growable entry arrays, its release with
// everything it owns, and the cell's per-TTI DCI list.
#include "enb/engine/tti.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/ref_pool.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Appends one zero-filled entry to @p arr (count @p n, capacity @p cap).
template <typename T>
T *
grow_append(T *&arr, int32_t &n, int32_t &cap)
{
    void *a = arr;
    if (tvk_array_grow(&a, sizeof(T), &cap, n + 1, 0) < 0)
        abort(); // out of memory in the middle of a TTI: nothing sensible is left to do
    arr = static_cast<T *>(a);
    T *e = &arr[n++];
    memset(static_cast<void *>(e), 0, sizeof(T));
    return e;
}

} // namespace

LtePdschEntry *
lte_dl_sf_add_pdsch(LteDlSfNode *n)
{
    return grow_append(n->desc.pdsch, n->desc.n_pdsch, n->pdsch_cap);
}

LtePdcchEntry *
lte_dl_sf_add_pdcch(LteDlSfNode *n)
{
    return grow_append(n->desc.pdcch, n->desc.n_pdcch, n->pdcch_cap);
}

LtePhichEntry *
lte_dl_sf_add_phich(LteDlSfNode *n)
{
    return grow_append(n->desc.phich, n->desc.n_phich, n->phich_cap);
}

LteCsiRsEntry *
lte_dl_sf_add_csi_rs(LteDlSfNode *n)
{
    return grow_append(n->desc.csi_rs, n->desc.n_csi_rs, n->csi_rs_cap);
}

LteEpdcchSet *
lte_dl_sf_add_epdcch_set(LteDlSfNode *n)
{
    return grow_append(n->desc.epdcch_set, n->desc.n_epdcch_set, n->epdcch_cap);
}

LteWusEntry *
lte_dl_sf_add_wus(LteDlSfNode *n)
{
    return grow_append(n->desc.wus, n->desc.n_wus, n->wus_cap);
}

struct LteDlSfNodePool {
    TvkFreeStack free;   ///< nodes given back
    int64_t made;        ///< nodes made from the heap (owner)
    TvkPoolLife life;
};

namespace
{

// Ranges of a new node's store.
constexpr int kNodeRbStoreMin = 32;
// Precoding weights of a node's store: 64 PDSCH entries of 8 antennas by
// 4 layers.
constexpr int kNodeWeightsStore = 64 * 8 * 4;

// Drops what the node's entries own; the arrays stay.
void
node_entries_drop(LteDlSfNode *n)
{
    LteDlSubframeDesc *d = &n->desc;
    for (int i = 0; i < d->n_pdcch; i++) {
        uint8_t *pl = d->pdcch[i].payload;
        if (!(pl >= n->pdcch_store && pl < n->pdcch_store + n->pdcch_store_len))
            tvk_free(pl);
    }
    for (int i = 0; i < d->n_pdsch; i++) {
        LtePdschEntry *p = &d->pdsch[i];
        rb_alloc_release(&p->rb_alloc[0], &n->rb_store);
        rb_alloc_release(&p->rb_alloc[1], &n->rb_store);
        for (int c = 0; c < 2; c++)
            if (p->cw[c].tb_buf)
                tvk_ref_release(p->cw[c].tb_buf);
        if (!(p->weights >= n->weights_store &&
              p->weights < n->weights_store + n->weights_store_len))
            tvk_free(p->weights);
    }
    for (int i = 0; i < d->n_epdcch_set; i++) {
        LteEpdcchSet *s = &d->epdcch_set[i];
        for (int j = 0; j < s->n_epdcch; j++)
            tvk_free(s->epdcch[j].payload);
        tvk_free(s->epdcch);
    }
}

// Frees the node and its arrays (its entries dropped already).
void
node_destroy(LteDlSfNode *n)
{
    LteDlSubframeDesc *d = &n->desc;
    tvk_free(d->pdcch);
    tvk_free(d->pdsch);
    tvk_free(d->phich);
    tvk_free(d->csi_rs);
    tvk_free(d->epdcch_set);
    tvk_free(d->wus);
    tvk_free(n->rb_store.ranges);
    tvk_free(n->pdcch_store);
    tvk_free(n->weights_store);
    tvk_free(n);
}

void
node_destroy_item(void *item)
{
    node_destroy(static_cast<LteDlSfNode *>(item));
}

// A recycled node made zero-filled again, keeping its arrays and store.
void
node_reset(LteDlSfNode *n)
{
    LteDlSubframeDesc *d = &n->desc;
    LtePdcchEntry *pdcch = d->pdcch;
    LtePdschEntry *pdsch = d->pdsch;
    LtePhichEntry *phich = d->phich;
    LteCsiRsEntry *csi_rs = d->csi_rs;
    LteEpdcchSet *epdcch_set = d->epdcch_set;
    LteWusEntry *wus = d->wus;
    const int32_t caps[6] = {n->pdcch_cap,  n->pdsch_cap,  n->phich_cap,
                             n->csi_rs_cap, n->epdcch_cap, n->wus_cap};
    LteDlSfNodePool *pool = n->pool;
    uint8_t *pdcch_store = n->pdcch_store;
    const int32_t pdcch_store_len = n->pdcch_store_len;
    CFloat *weights_store = n->weights_store;
    const int32_t weights_store_len = n->weights_store_len;
    RbRangeStore st = n->rb_store;
    // A store that fell short last time grows to what was asked for then.
    if (st.want > st.cap) {
        int cap = st.cap * 2 > st.want ? st.cap * 2 : st.want;
        RbRange *r = static_cast<RbRange *>(tvk_malloc(sizeof(RbRange) * (size_t)cap));
        if (r) {
            tvk_free(st.ranges);
            st.ranges = r;
            st.cap = cap;
        }
    }
    rb_alloc_store_reset(&st);
    memset(static_cast<void *>(n), 0, sizeof(*n));
    d->pdcch = pdcch;
    d->pdsch = pdsch;
    d->phich = phich;
    d->csi_rs = csi_rs;
    d->epdcch_set = epdcch_set;
    d->wus = wus;
    n->pdcch_cap = caps[0];
    n->pdsch_cap = caps[1];
    n->phich_cap = caps[2];
    n->csi_rs_cap = caps[3];
    n->epdcch_cap = caps[4];
    n->wus_cap = caps[5];
    n->pool = pool;
    n->rb_store = st;
    n->pdcch_store = pdcch_store;
    n->pdcch_store_len = pdcch_store_len;
    n->weights_store = weights_store;
    n->weights_store_len = weights_store_len;
}

} // namespace

void
lte_dl_sf_node_free(LteDlSfNode *n)
{
    if (!n)
        return;
    node_entries_drop(n);
    LteDlSfNodePool *p = n->pool;
    if (!p) {
        node_destroy(n);
        return;
    }
    LteDlSubframeDesc *d = &n->desc;
    d->n_pdcch = d->n_pdsch = d->n_phich = d->n_csi_rs = d->n_epdcch_set = d->n_wus = 0;
    if (tvk_pool_life_back(&p->life, &p->free, n, node_destroy_item))
        tvk_free(p);
}

LteDlSfNode *
lte_dl_sf_node_new(LteDlSfNodePool *pool)
{
    LteDlSfNode *n = pool ? static_cast<LteDlSfNode *>(tvk_free_stack_pop(&pool->free)) : nullptr;
    if (n) {
        node_reset(n);
    } else {
        n = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        if (!n)
            return nullptr;
        if (pool) {
            n->pool = pool;
            n->rb_store.ranges =
                    static_cast<RbRange *>(tvk_malloc(sizeof(RbRange) * kNodeRbStoreMin));
            n->rb_store.cap = n->rb_store.ranges ? kNodeRbStoreMin : 0;
            pool->made++;
        }
    }
    if (pool)
        tvk_pool_life_out(&pool->life);
    return n;
}

LteDlSfNodePool *
lte_dl_sf_node_pool_new(void)
{
    return tvk_new<LteDlSfNodePool>();
}

void
lte_dl_sf_node_pool_free(LteDlSfNodePool *pool)
{
    if (!pool)
        return;
    tvk_free_stack_drain(&pool->free, node_destroy_item);
    if (tvk_pool_life_close(&pool->life))
        tvk_free(pool);
}

uint8_t *
lte_dl_sf_pdcch_payload(LteDlSfNode *n, int bytes, int store_bytes)
{
    if (n->pool && !n->pdcch_store && store_bytes > 0) {
        n->pdcch_store = static_cast<uint8_t *>(tvk_malloc((size_t)store_bytes));
        n->pdcch_store_len = n->pdcch_store ? store_bytes : 0;
        n->pdcch_store_used = 0;
    }
    if (n->pdcch_store && n->pdcch_store_used + bytes <= n->pdcch_store_len) {
        uint8_t *p = n->pdcch_store + n->pdcch_store_used;
        n->pdcch_store_used += bytes;
        memset(p, 0, (size_t)bytes);
        return p;
    }
    return static_cast<uint8_t *>(tvk_mallocz((size_t)bytes));
}

CFloat *
lte_dl_sf_weights(LteDlSfNode *n, int count)
{
    if (n->pool && !n->weights_store) {
        n->weights_store = static_cast<CFloat *>(tvk_malloc(sizeof(CFloat) * kNodeWeightsStore));
        n->weights_store_len = n->weights_store ? kNodeWeightsStore : 0;
        n->weights_store_used = 0;
    }
    if (n->weights_store && n->weights_store_used + count <= n->weights_store_len) {
        CFloat *w = n->weights_store + n->weights_store_used;
        n->weights_store_used += count;
        return w;
    }
    return static_cast<CFloat *>(tvk_malloc(sizeof(CFloat) * (size_t)count));
}

int64_t
lte_dl_sf_node_pool_made(const LteDlSfNodePool *pool)
{
    return pool ? pool->made : 0;
}

LteDciRecord *
lte_cell_add_dci(LteCellTti *t)
{
    return grow_append(t->dci, t->dci_count, t->dci_cap);
}
