// The downlink subframe node: growable entry arrays, its release with
// everything it owns, and the cell's per-TTI DCI list.
#include "enb/engine/tti.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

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

void
lte_dl_sf_node_free(LteDlSfNode *n)
{
    if (!n)
        return;
    LteDlSubframeDesc *d = &n->desc;
    for (int i = 0; i < d->n_pdcch; i++)
        tvk_free(d->pdcch[i].payload);
    tvk_free(d->pdcch);
    for (int i = 0; i < d->n_pdsch; i++) {
        LtePdschEntry *p = &d->pdsch[i];
        tvk_free(p->rb_alloc[0].ranges);
        tvk_free(p->rb_alloc[1].ranges);
        for (int c = 0; c < 2; c++)
            if (p->cw[c].tb_buf)
                tvk_ref_release(p->cw[c].tb_buf);
        tvk_free(p->weights);
    }
    tvk_free(d->pdsch);
    tvk_free(d->phich);
    tvk_free(d->csi_rs);
    for (int i = 0; i < d->n_epdcch_set; i++) {
        LteEpdcchSet *s = &d->epdcch_set[i];
        for (int j = 0; j < s->n_epdcch; j++)
            tvk_free(s->epdcch[j].payload);
        tvk_free(s->epdcch);
    }
    tvk_free(d->epdcch_set);
    tvk_free(d->wus);
    tvk_free(n);
}

LteDciRecord *
lte_cell_add_dci(LteCellTti *t)
{
    return grow_append(t->dci, t->dci_count, t->dci_cap);
}
