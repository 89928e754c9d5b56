// HARQ-ACK slot frames of an NR UE and the common HARQ-ACK PUCCH resources
// of a UL slot (see the header).
#include "enb/nr_mac/nr_ansf.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

inline int
min_int(int a, int b)
{
    return a < b ? a : b;
}

int
ring_pos(const NrUeCtx *ue, int64_t slot)
{
    const int64_t m = ue->ue_an_alloc_idx_count;
    return (int)(((slot % m) + m) % m);
}

// A frame taken for a new slot starts empty: a reused frame must not carry
// the occasions, PDSCH counts or long resource of the slot it stood for.
void
frame_start(NrAnSlotFrame *f)
{
    f->in_use = 1;
    f->closed = 0;
    f->pdcch_mon_count = 0;
    f->pucch_pool = NR_AN_POOL_SHORT;
    f->pucch_rsc = -1;
    f->pucch_rsc_long = -1;
    f->n_long_words = 0;
    f->pri = 0;
    f->pri_long = 0;
}

} // namespace

NrAnSlotFrame *
nr_ue_get_ansf(NrUeCtx *ue, int pos)
{
    TVK_ASSERT(pos >= 0 && pos < ue->ue_an_alloc_idx_count);
    const int i = ue->ue_an_alloc_idx[pos];
    return i >= 0 ? &ue->ansf[i] : nullptr;
}

NrAnSlotFrame *
nr_ue_find_or_create_ansf(NrUeCtx *ue, int pos)
{
    // 1. The frame entered for the position.
    NrAnSlotFrame *f = nr_ue_get_ansf(ue, pos);
    if (f)
        return f;
    // 2. The first free frame of the array.
    int i = 0;
    while (i < ue->ue_an_alloc_count && ue->ansf[i].in_use)
        i++;
    if (i == ue->ue_an_alloc_count) {
        // 3. A new frame: a UE never needs more frames than positions, nor
        // more than the UL ring plus the HARQ-ACK delays can hold pending.
        const NrUeCtx *r = ue;
        TVK_ASSERT(r->ue_an_alloc_count <
                   min_int(r->ue_an_alloc_idx_count, NR_UL_ALLOC_SLOT_COUNT + 32));
        auto *a = static_cast<NrAnSlotFrame *>(
                tvk_realloc(ue->ansf, sizeof(NrAnSlotFrame) * (size_t)(ue->ue_an_alloc_count + 1)));
        TVK_ASSERT(a != nullptr);
        ue->ansf = a;
        memset(&a[i], 0, sizeof(a[i]));
        ue->ue_an_alloc_count++;
    }
    f = &ue->ansf[i];
    frame_start(f);
    ue->ue_an_alloc_idx[pos] = (int8_t)i;
    return f;
}

NrAnSlotFrame *
nr_ue_ansf_of_slot(NrUeCtx *ue, int64_t slot)
{
    return nr_ue_find_or_create_ansf(ue, ring_pos(ue, slot));
}

void
nr_ue_release_ansf(NrUeCtx *ue, int pos)
{
    NrAnSlotFrame *f = nr_ue_get_ansf(ue, pos);
    if (!f)
        return;
    f->in_use = 0;
    ue->ue_an_alloc_idx[pos] = -1;
}

/* ---- Common HARQ-ACK resources ---- */

void
nr_ul_an_common_slot_init(NrCell *cell, int64_t n)
{
    NrUlAllocSlot *e = nr_ul_alloc_slot(cell, n);
    e->an_common.n_free = cell->ul_bwp_count > 0 ? cell->ul_bwp[0].pucch.common_an_rsc_count : 0;
    e->an_common.used = 0;
    // The dedicated HARQ-ACK resources of the slot: its usage rows were
    // those of the slot a ring length earlier, long past.
    for (int b = 0; b < cell->ul_bwp_count && b < NR_MAX_UL_BWP; b++) {
        NrPucchPool *pool = &cell->pucch_pool[b];
        if (pool->usage && pool->n_rsc > 0)
            memset(pool->usage + (size_t)(n % NR_PUCCH_USAGE_SLOTS) * (size_t)pool->n_rsc, 0,
                   (size_t)pool->n_rsc);
    }
}

int
nr_ue_pick_pucch_an_rsc(NrCell *cell, const NrPucchPool *pool, NrUeCtx *ue, int64_t slot,
                        int parity, int *rsc)
{
    TVK_ASSERT(parity == 0 || parity == 1);
    // 1. One PDSCH per HARQ-ACK slot on the common resources.
    NrAnSlotFrame *f = nr_ue_ansf_of_slot(ue, slot);
    for (int k = 0; k < f->pdcch_mon_count; k++)
        if (f->occ[k].n_pdsch > 0)
            return -1;
    // 2. A resource of the parity not yet taken in the slot.
    NrUlAllocSlot *e = nr_ul_alloc_slot(cell, slot);
    if (e->an_common.n_free == 0)
        return -1;
    int count = pool->n_rsc - pool->common_start;
    if (pool->switch_idx >= pool->common_start)
        count--;
    if (count > 16)
        count = 16;
    for (int p = parity; p < count; p += 2) {
        if ((e->an_common.used >> p) & 1)
            continue;
        e->an_common.used |= (uint16_t)(1u << p);
        e->an_common.n_free--;
        f->pucch_pool = NR_AN_POOL_COMMON;
        f->pucch_rsc = (int16_t)(pool->common_start + p);
        f->pri = (uint8_t)(p / 2);
        if (rsc)
            *rsc = f->pucch_rsc;
        return f->pri;
    }
    // 3. None left.
    return -1;
}
