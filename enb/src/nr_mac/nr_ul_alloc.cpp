// Uplink slot maps and UL schedule entries of an NR cell (see the header).
#include "enb/nr_mac/nr_ul_alloc.h"

#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <numeric>
#include <string.h>

namespace
{

constexpr int kBitmapBits = 64 * NR_PRB_BITMAP_WORDS;

int
mod_int(int64_t v, int64_t m)
{
    return (int)(((v % m) + m) % m);
}

// out = in moved by @p shift PRBs (towards higher PRBs when positive),
// word by word; PRBs moved past either end are lost.
void
bitmap_shift(uint64_t *out, const uint64_t *in, int shift)
{
    uint64_t r[NR_PRB_BITMAP_WORDS] = {};
    const int n = shift < 0 ? -shift : shift;
    const int w = n >> 6, b = n & 63;
    for (int i = 0; i < NR_PRB_BITMAP_WORDS; i++) {
        if (shift >= 0) {
            const int src = i - w;
            if (src < 0)
                continue;
            r[i] = in[src] << b;
            if (b && src > 0)
                r[i] |= in[src - 1] >> (64 - b);
        } else {
            const int src = i + w;
            if (src >= NR_PRB_BITMAP_WORDS)
                continue;
            r[i] = in[src] >> b;
            if (b && src + 1 < NR_PRB_BITMAP_WORDS)
                r[i] |= in[src + 1] << (64 - b);
        }
    }
    memcpy(out, r, sizeof(r));
}

// The bitmap of the PRBs [start, start + len).
void
bitmap_range(uint64_t *out, int start, int len)
{
    memset(out, 0, sizeof(uint64_t) * NR_PRB_BITMAP_WORDS);
    if (len > 0)
        nr_prb_mark(out, start, len);
}

// The DL slot that starts with UL slot @p ul_slot carries an SS/PBCH block.
bool
ssb_slot(const NrCell *cell, int64_t ul_slot)
{
    if (!cell->ssb_slot_map)
        return false;
    const int64_t n = cell->mu >= cell->ul_mu ? ul_slot << (cell->mu - cell->ul_mu)
                                              : ul_slot >> (cell->ul_mu - cell->mu);
    const int half = 5 << cell->mu;
    const int period = cell->ssb_period ? cell->ssb_period : 4;
    return (int)((n / half) % period) == cell->ssb_offset % period &&
           cell->ssb_slot_map[mod_int(n, half)];
}

// Whether UL slot @p n starts an occasion of the cell's PRACH configuration
// (the slot index of two frames holds the frame parity, the occasion its
// frame y of n_SFN mod x = y).
bool
prach_slot(const NrCell *cell, int64_t n)
{
    const NrPrachCfg *pr = &cell->prach;
    if (!pr->row || !pr->slot_index || !pr->occ)
        return false;
    const NrPrachSlotIndex *si = &pr->slot_index[mod_int(n, 20 << cell->ul_mu)];
    if (si->count <= 0 || si->first < 0 || si->first >= pr->n_occ)
        return false;
    const int x = pr->row->x;
    const int64_t frame = n / (10 << cell->ul_mu);
    return x <= 1 || (int)(frame % x) == pr->occ[si->first].frame;
}

// The PRBs of the PRACH resources of the UL BWPs with their own resources
// and of those the cell gives as a supplementary UL: the timing of the
// cell's own configuration, their own frequency positions.
void
mark_other_prach(NrCell *cell, uint64_t *prb)
{
    const NrPrachCfg *pr = &cell->prach;
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        const NrPrachPartial *p = &cell->ul_bwp[b].prach_partial;
        if (cell->ul_bwp[b].own_prach && p->present)
            nr_prb_mark(prb, p->first_rb, pr->n_rb << p->fdm_idx);
    }
    for (int i = 0; i < pr->sul_prach_count; i++) {
        const NrPrachPartial *p = &pr->sul_prach[i];
        if (p->present)
            nr_prb_mark(prb, p->first_rb, pr->n_rb << p->fdm_idx);
    }
}

// The second-hop bitmap of an entry whose initial UL BWP hops (see the
// header): bit p set when the PRB w = ceil(N / 2) away from p inside the
// BWP is used, and the BWP's hopping-offset PRB itself.
void
second_hop_init(NrCell *cell, NrUlAllocSlot *e)
{
    memset(e->second_hop, 0, sizeof(e->second_hop));
    if (cell->ul_bwp_count <= 0 || !cell->ul_bwp[0].freq_hopping)
        return;
    const NrUlBwp *b = &cell->ul_bwp[0];
    const int s0 = b->rb_start, n = b->rb_count, w = (n + 1) / 2;
    uint64_t down[NR_PRB_BITMAP_WORDS], up[NR_PRB_BITMAP_WORDS], keep[NR_PRB_BITMAP_WORDS];
    bitmap_shift(down, e->prb, -w);
    bitmap_range(keep, s0, n - w);
    for (int i = 0; i < NR_PRB_BITMAP_WORDS; i++)
        down[i] &= keep[i];
    bitmap_shift(up, e->prb, w);
    bitmap_range(keep, s0 + w, n - w);
    for (int i = 0; i < NR_PRB_BITMAP_WORDS; i++)
        e->second_hop[i] = down[i] | (up[i] & keep[i]);
    nr_prb_mark(e->second_hop, s0 + b->freq_hopping_offset, 1);
    // With an odd width the two hops are not exactly half a BWP apart:
    // each PRB above a used one counts as used too.
    if (n & 1) {
        uint64_t s[NR_PRB_BITMAP_WORDS];
        bitmap_shift(s, e->prb, 1);
        for (int i = 0; i < NR_PRB_BITMAP_WORDS; i++)
            e->prb[i] |= s[i];
    }
}

} // namespace

/* ---- Cell state ---- */

void
nr_ul_sched_init(NrCell *cell)
{
    init_list_head(&cell->ra_wait_list);
    memset(&cell->ul_ring, 0, sizeof(cell->ul_ring));
    cell->ul_maps_ready = 0;
    cell->ul_prach_countdown = 0;
    // The cycle holds the ring (no two pending PUSCHs of a carrier share an
    // entry) and every period of the PUCCH grid, and divides the UL slot
    // wrap so that slot indexes stay continuous across it.
    int64_t s = NR_UL_ALLOC_SLOT_COUNT;
    if (cell->pucch_alloc_period > 0)
        s = s / std::gcd(s, (int64_t)cell->pucch_alloc_period) * cell->pucch_alloc_period;
    if (nr_cell_ul_wrap(cell) % s != 0)
        s = NR_UL_ALLOC_SLOT_COUNT;
    cell->ul_sched_slots_size = (int32_t)s;
    cell->ul_sched_lists = static_cast<ListHead *>(tvk_malloc(sizeof(ListHead) * (size_t)s));
    TVK_ASSERT(cell->ul_sched_lists);
    for (int64_t i = 0; i < s; i++)
        init_list_head(&cell->ul_sched_lists[i]);
}

void
nr_ul_sched_end(NrCell *cell)
{
    if (cell->ul_sched_lists) {
        // The UEs still own their entries: they only leave the lists.
        for (int i = 0; i < cell->ul_sched_slots_size; i++) {
            ListHead *h = &cell->ul_sched_lists[i];
            while (!list_empty(h))
                list_del(h->next);
        }
        tvk_free(cell->ul_sched_lists);
        cell->ul_sched_lists = nullptr;
    }
    if (cell->ra_wait_list.next)
        while (!list_empty(&cell->ra_wait_list))
            list_del(cell->ra_wait_list.next);
}

/* ---- Slot maps ---- */

NrUlAllocSlot *
nr_ul_alloc_slot(NrCell *cell, int64_t n)
{
    return &cell->ul_ring.slot[mod_int(n, NR_UL_ALLOC_SLOT_COUNT)];
}

void
nr_msga_mark_occasions(uint64_t *bitmap, const NrMsgaConfig *m, const NrCell *cell, int64_t n)
{
    if (!m->map_used || m->group_width <= 0)
        return;
    if (m->map_used[mod_int(n, 20 << cell->ul_mu)])
        nr_prb_mark(bitmap, m->first_rb, m->group_width);
}

void
nr_cell_ul_slot_map_init(NrCell *cell, int64_t n)
{
    NrUlAllocSlot *e = nr_ul_alloc_slot(cell, n);
    memset(e->prb, 0, sizeof(e->prb));
    nr_prb_mark(e->prb, cell->n_rb_ul, kBitmapBits - cell->n_rb_ul);
    // 2. The PUCCH region: a PRB whose PUCCH resources use a symbol before
    // the slot's SRS symbols.
    if (cell->pucch_grid && cell->pucch_alloc_period > 0) {
        const int t = mod_int(n, cell->pucch_alloc_period);
        int u = cell->srs.symbols[mod_int(n, 20 << cell->ul_mu)];
        if (u > 14)
            u = 14;
        const uint16_t before_srs = (uint16_t)((1u << (14 - u)) - 1);
        const NrPucchGridEntry *g = &cell->pucch_grid[(size_t)t * cell->n_rb_ul];
        for (int rb = 0; rb < cell->n_rb_ul; rb++)
            if (g[rb].used & before_srs)
                e->prb[rb >> 6] |= UINT64_C(1) << (rb & 63);
    }
    // 3. PRACH, in every slot of an occasion.
    if (prach_slot(cell, n))
        cell->ul_prach_countdown =
                (int16_t)(cell->prach.duration_slots > 0 ? cell->prach.duration_slots : 1);
    const bool prach = cell->ul_prach_countdown > 0;
    if (prach) {
        cell->ul_prach_countdown--;
        nr_prb_mark(e->prb, cell->prach.first_rb, cell->prach.n_rb << cell->prach.fdm_idx);
    }
    // 4. The second hop of msg3.
    second_hop_init(cell, e);
    // 5. The other PRACH resources.
    if (prach)
        mark_other_prach(cell, e->prb);
    // 6. msgA PUSCH occasions.
    if (cell->two_step.enabled)
        for (int i = 0; i < cell->two_step.n_msga && i < NR_MAX_MSGA_CONFIG; i++)
            nr_msga_mark_occasions(e->prb, &cell->two_step.msga[i], cell, n);
    // 7. The common HARQ-ACK PUCCH resources are all free again.
    nr_ul_an_common_slot_init(cell, n);
}

void
nr_cell_ul_slot_maps_step(NrCell *cell)
{
    const int64_t wrap = nr_cell_ul_wrap(cell);
    if (!cell->ul_maps_ready) {
        cell->ul_prach_countdown = 0;
        for (int k = 0; k < NR_UL_ALLOC_SLOT_COUNT - 1; k++)
            nr_cell_ul_slot_map_init(cell, (cell->ul_cur_slot + k) % wrap);
        cell->ul_maps_ready = 1;
    }
    int64_t s = cell->ul_cur_slot + NR_UL_ALLOC_SLOT_COUNT - 1;
    const CellCommon *cm = &cell->cell_common;
    if (cm->ntn)
        s += (int64_t)cm->ntn->k_offset << cell->ul_mu;
    s %= wrap;
    nr_cell_ul_slot_map_init(cell, s);
    if (cm->enb && cm->enb->rnd)
        cell->ul_dir = (uint8_t)(rnd_next_u32(cm->enb->rnd) & 1);
    // The aperiodic-SRS position allocators of the UL BWPs are not kept
    // yet: no SRS is received.
    // The slice PRB budgets of the slot start from their configured limit.
    const int j = 1 + mod_int(s, NR_UL_ALLOC_SLOT_COUNT);
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *bwp = &cell->ul_bwp[b];
        if (!bwp->slice_max_l_crb)
            continue;
        for (int i = 0; i < bwp->n_slices; i++)
            bwp->slice_max_l_crb[i * NR_UL_SLICE_ROW + j] =
                    bwp->slice_max_l_crb[i * NR_UL_SLICE_ROW];
    }
}

/* ---- UL schedule entries ---- */

ListHead *
nr_ul_sched_list(NrCell *cell, int64_t ul_slot)
{
    TVK_ASSERT(cell->ul_sched_lists);
    return &cell->ul_sched_lists[mod_int(ul_slot, cell->ul_sched_slots_size)];
}

NrUeUlSched *
nr_ue_find_or_create_ul_sched(NrUeUlCarrier *ul, int slot_idx)
{
    const NrCell *cell = ul->cell;
    TVK_ASSERT(cell && slot_idx >= 0 && slot_idx < cell->ul_sched_slots_size);
    if (!ul->sched_index) {
        const int s = cell->ul_sched_slots_size;
        ul->sched_index = static_cast<int16_t *>(tvk_malloc(sizeof(int16_t) * (size_t)s));
        TVK_ASSERT(ul->sched_index);
        for (int i = 0; i < s; i++)
            ul->sched_index[i] = -1;
    }
    if (!ul->sched) {
        // Without a size of its own a carrier holds one entry per ring slot.
        if (ul->ul_active_sched_slots_size == 0)
            ul->ul_active_sched_slots_size =
                    (uint16_t)(cell->ul_sched_slots_size < NR_UL_ALLOC_SLOT_COUNT
                                       ? cell->ul_sched_slots_size
                                       : NR_UL_ALLOC_SLOT_COUNT);
        ul->sched = static_cast<NrUeUlSched *>(
                tvk_mallocz(sizeof(NrUeUlSched) * ul->ul_active_sched_slots_size));
        TVK_ASSERT(ul->sched);
    }
    const int k = ul->sched_index[slot_idx];
    if (k >= 0)
        return &ul->sched[k];
    int i = 0;
    while (i < ul->ul_active_sched_slots_size && ul->sched[i].in_use)
        i++;
    TVK_ASSERT(i < ul->ul_active_sched_slots_size);
    NrUeUlSched *e = &ul->sched[i];
    memset(e, 0, sizeof(*e));
    e->in_use = 1;
    e->carrier = ul;
    e->slot = slot_idx;
    ul->sched_index[slot_idx] = (int16_t)i;
    return e;
}

NrUeUlSched *
nr_ue_mark_ul_sched(NrUeUlCarrier *ul, int64_t slot, void *data, int kind)
{
    NrCell *cell = ul->cell;
    const int i = mod_int(slot, cell->ul_sched_slots_size);
    NrUeUlSched *e = nr_ue_find_or_create_ul_sched(ul, i);
    if (!e->link.next)
        list_add_tail(&e->link, &cell->ul_sched_lists[i]);
    e->slot = mod_int(slot, nr_cell_ul_wrap(cell));
    if (kind == NR_UL_SCHED_PUSCH) {
        e->pusch = 1;
        e->pusch_dt = static_cast<NrUlDataTransfer *>(data);
        // The UL Tx switching map of a UE with several UL carriers is not
        // kept yet: a UE with one serving cell sends on one carrier only.
    } else if (kind == NR_UL_SCHED_SRS) {
        e->srs = 1;
    } else {
        e->pucch = 1;
    }
    return e;
}

void
nr_ue_free_ul_sched(NrUeUlSched *e, int i)
{
    if (e->link.next)
        list_del(&e->link);
    e->in_use = 0;
    e->csi = e->sr = e->srs = e->pusch = e->pucch = 0;
    e->pusch_dt = nullptr;
    tvk_free(e->data);
    e->data = nullptr;
    NrUeUlCarrier *ul = e->carrier;
    if (ul && ul->sched_index && ul->cell && i >= 0 && i < ul->cell->ul_sched_slots_size)
        ul->sched_index[i] = -1;
}

void
nr_ue_free_ul_carrier_sched(NrUeUlCarrier *ul)
{
    if (!ul->sched_index || !ul->sched || !ul->cell)
        return;
    for (int i = 0; i < ul->cell->ul_sched_slots_size; i++) {
        const int k = ul->sched_index[i];
        if (k >= 0 && k < ul->ul_active_sched_slots_size)
            nr_ue_free_ul_sched(&ul->sched[k], i);
    }
}

/* ---- Repetition slots ---- */

int
nr_ul_slot_usable(const NrCell *cell, int start_symb, int64_t slot, int ue_flag)
{
    const bool ssb = ssb_slot(cell, slot);
    if (!cell->is_tdd)
        return !(ue_flag && ssb);
    if (ssb)
        return 0;
    const int u = cell->tdd.ul_symbs[mod_int(slot, 20 << cell->ul_mu)];
    return u > 0 && start_symb >= 14 - u;
}

int
nr_ul_rep_offsets(const NrCell *cell, int ue_flag, int *offsets, int64_t first_slot, int start_symb,
                  int count, int strict)
{
    const int64_t wrap = nr_cell_ul_wrap(cell);
    int found = 0;
    // A grant's repetitions lie in the prepared part of the ring.
    const int last = strict ? NR_UL_ALLOC_SLOT_COUNT - 1 : count - 1;
    for (int o = 1; o <= last && found + 1 < count && found + 1 < NR_UL_REP_MAX; o++)
        if (nr_ul_slot_usable(cell, start_symb, (first_slot + o) % wrap, ue_flag))
            offsets[found++] = o;
    return found + 1;
}
