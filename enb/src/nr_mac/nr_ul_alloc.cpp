// Uplink slot maps and UL schedule entries of an NR cell (see the header).
#include "enb/nr_mac/nr_ul_alloc.h"

#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <initializer_list>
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

// The aperiodic SRS allocator of cell BWP @p b, null when it has none.
const NrSrsAllocator *
ap_allocator(const NrCell *cell, int b)
{
    const NrSrsAllocator *a = &cell->ul_bwp[b].srs.alloc;
    return a->in_use && a->aperiodic_sp ? a : nullptr;
}

// The reference UL carrier of a UE for UL Tx switching: the PCell's
// current PUSCH carrier (NUL or SUL).
NrUeUlCarrier *
reference_carrier(NrUeCtx *ue)
{
    NrUeServCell *pc = ue && ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (!pc)
        return nullptr;
    return pc->pusch_ul ? pc->pusch_ul : &pc->ul;
}

// The finest UL numerology of the UE's enabled carriers.
int
finest_ul_mu(const NrUeCtx *ue)
{
    int mu = 0;
    for (int i = 0; i < ue->n_serv_cells; i++) {
        const NrUeServCell *sc = ue->serv_cells[i];
        if (!sc)
            continue;
        for (const NrUeUlCarrier *c : {&sc->ul, &sc->sul})
            if (c->enabled && c->cell && c->cell->ul_mu > mu)
                mu = c->cell->ul_mu;
    }
    return mu;
}

// The entry of slot @p slot of @p ul, linked into its cell's list.
NrUeUlSched *
linked_entry(NrUeUlCarrier *ul, int64_t slot)
{
    NrCell *cell = ul->cell;
    const int i = mod_int(slot, cell->ul_sched_slots_size);
    NrUeUlSched *e = nr_ue_find_or_create_ul_sched(ul, i);
    if (!e->link.next)
        list_add_tail(&e->link, &cell->ul_sched_lists[i]);
    e->slot = mod_int(slot, nr_cell_ul_wrap(cell));
    return e;
}

// A PUSCH of carrier @p ul in its UL slot @p slot: the parts of the
// reference carrier's slots that it covers name its carrier, unless a
// lower serving-cell index holds them already.
void
update_tx_switch_map(NrUeUlCarrier *ul, int64_t slot)
{
    NrUeServCell *sc = ul->sc;
    NrUeCtx *ue = sc ? sc->ue_state : nullptr;
    NrUeUlCarrier *ref = reference_carrier(ue);
    if (!ref || !ref->cell || !ref->cell->ul_sched_lists)
        return;
    if (ue->n_serv_cells <= 1 && ul == ref)
        return;
    const int mu_c = ul->cell->ul_mu, mu_r = ref->cell->ul_mu;
    int mu_f = finest_ul_mu(ue);
    const int mu_hi = mu_c > mu_r ? mu_c : mu_r;
    if (mu_f < mu_hi)
        mu_f = mu_hi;
    const int n_ref = mu_r > mu_c ? 1 << (mu_r - mu_c) : 1;
    const int64_t first_ref = mu_r >= mu_c ? slot << (mu_r - mu_c) : slot >> (mu_c - mu_r);
    const int width = 1 << (mu_f - mu_hi);
    // Within one reference slot, the part where this carrier's slot starts.
    const int start = mu_c > mu_r ? (int)(slot & ((1 << (mu_c - mu_r)) - 1)) * width : 0;
    const int8_t v =
            (int8_t)((ul == &sc->sul ? NR_UL_TX_MAP_SUL : 0) | (sc->serv_cell_index & 0x1f));
    const int64_t wrap = nr_cell_ul_wrap(ref->cell);
    for (int k = 0; k < n_ref; k++) {
        NrUeUlSched *e = linked_entry(ref, (first_ref + k) % wrap);
        if (!e->tx_map) {
            e->tx_map = static_cast<NrUlTxMap *>(tvk_malloc(sizeof(NrUlTxMap)));
            TVK_ASSERT(e->tx_map);
            e->tx_map->n_tx = 0;
            memset(e->tx_map->slot, -1, sizeof(e->tx_map->slot));
        }
        NrUlTxMap *m = e->tx_map;
        m->n_tx++;
        for (int j = start; j < start + width && j < NR_UL_TX_MAP_SLOTS; j++)
            if (m->slot[j] < 0 || (m->slot[j] & 0x1f) > (v & 0x1f))
                m->slot[j] = v;
    }
}

// The hop positions of resource template @p t over the hopping levels
// b_hop < b <= B_SRS (TS 38.211 Table 6.4.1.4.3-1).
int
srs_hop_count(const NrSrsResourceCfg *t)
{
    int h = 1;
    for (int b = t->b_hop + 1; b <= t->b_srs && b < 4; b++)
        h *= nr_srs_bw_config[t->c_srs][b][1];
    return h;
}

bool
occ_test(const NrSrsApSlot *g, int bit)
{
    return (g->occ[bit >> 6] >> (bit & 63)) & 1;
}

void
occ_set(NrSrsApSlot *g, int bit)
{
    g->occ[bit >> 6] |= UINT64_C(1) << (bit & 63);
}

// The occupancy cells of the resources of set @p us in grid @p g, into
// @p bits; @return their number, or -1 when one of them is taken or a
// resource's frequency position does not start a hop pattern.
int
ap_set_cells(const NrSrsApSlot *g, const NrSrsAllocator *a, const NrUeUlBwp *b,
             const NrUeSrsResourceSet *us, int *bits, int max_bits)
{
    const auto *res = static_cast<const NrUeSrsResource *>(b->srs_resources);
    const int m_b = nr_srs_bw_config[a->c_srs][a->b_srs][0];
    int n = 0;
    for (int j = 0; j < us->n_rsc; j++) {
        const NrUeSrsResource *r = &res[us->rsc[j]];
        const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
        const int h = srs_hop_count(t);
        // n_RRC counts in 4-RB units: its position among the allocator's.
        const int fpos =
                m_b > 0 ? (4 * r->freq_pos / m_b) % (g->n_freq_pos ? g->n_freq_pos : 1) : 0;
        if (fpos % h != 0 || r->comb_offset >= g->comb_size)
            return -1;
        for (int k = 0; k < h; k++) {
            if (fpos + k >= g->n_freq_pos || n >= max_bits)
                return -1;
            const int bit = (fpos + k) * g->comb_size + r->comb_offset;
            if (occ_test(g, bit))
                return -1;
            // Two resources of the set on one place collide as well.
            for (int i = 0; i < n; i++)
                if (bits[i] == bit)
                    return -1;
            bits[n++] = bit;
        }
    }
    return n;
}

// The aperiodic request of carrier @p ul: @return the set's trigger value,
// or 0.
int
ap_request_carrier(NrUeUlCarrier *ul)
{
    NrCell *cell = ul->cell;
    NrUeUlBwp *b = ul->cur_ul_bwp;
    if (!ul->enabled || !cell || !b || !b->ul_bwp || !b->srs_sets)
        return 0;
    const int bi = b->ul_bwp->index;
    const NrSrsAllocator *a = bi < cell->ul_bwp_count ? ap_allocator(cell, bi) : nullptr;
    if (!a || !cell->srs_ap_ring[bi] || !cell->ul_sched_lists)
        return 0;
    auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
    const int64_t wrap = nr_cell_ul_wrap(cell);
    for (int i = 0; i < b->ue_srs_resource_set_count; i++) {
        NrUeSrsResourceSet *us = &sets[i];
        // A slot the reception has been prepared for is too late.
        if (us->res_type != NR_SRS_APERIODIC || us->ap_state != NR_SRS_AP_REQUESTED ||
            us->slot_offset <= NR_UL_RX_AHEAD)
            continue;
        const int64_t target = (cell->ul_cur_slot + us->slot_offset) % wrap;
        NrSrsApSlot *g = nr_srs_ap_slot(cell, bi, target);
        if (!g || g->n_pos == 0 || g->bwp_id != b->ul_bwp->bwp_id)
            continue;
        int bits[NR_SRS_AP_OCC_WORDS * 64];
        const int n = ap_set_cells(g, a, b, us, bits, NR_SRS_AP_OCC_WORDS * 64);
        if (n < 0)
            continue;
        for (int k = 0; k < n; k++)
            occ_set(g, bits[k]);
        us->ap_slot = (int32_t)target;
        us->ap_state = NR_SRS_AP_TRIGGERED;
        nr_ue_mark_ul_sched(ul, target, nullptr, NR_UL_SCHED_SRS);
        return us->ap_trigger;
    }
    return 0;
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
    // The aperiodic SRS occupancy of the BWPs that have aperiodic SRS; no
    // slot carries any until the slot start resets it.
    for (int b = 0; b < cell->ul_bwp_count && b < NR_MAX_UL_BWP; b++) {
        if (!ap_allocator(cell, b))
            continue;
        cell->srs_ap_ring[b] = static_cast<NrSrsApSlot *>(
                tvk_mallocz(sizeof(NrSrsApSlot) * NR_UL_ALLOC_SLOT_COUNT));
        TVK_ASSERT(cell->srs_ap_ring[b]);
        for (int k = 0; k < NR_UL_ALLOC_SLOT_COUNT; k++)
            cell->srs_ap_ring[b][k].bwp_id = -1;
    }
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
    for (NrSrsApSlot *&r : cell->srs_ap_ring) {
        tvk_free(r);
        r = nullptr;
    }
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
        for (int k = 0; k < NR_UL_ALLOC_SLOT_COUNT - 1; k++) {
            nr_cell_ul_slot_map_init(cell, (cell->ul_cur_slot + k) % wrap);
            nr_srs_ap_alloc_slot_reset(cell, (cell->ul_cur_slot + k) % wrap);
        }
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
    nr_srs_ap_alloc_slot_reset(cell, s);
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
        update_tx_switch_map(ul, slot);
    } else if (kind == NR_UL_SCHED_SRS) {
        e->srs_ap = 1;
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
    e->csi = e->sr = e->srs = e->srs_ap = e->pusch = e->pucch = 0;
    e->pusch_dt = nullptr;
    tvk_free(e->data);
    e->data = nullptr;
    tvk_free(e->tx_map);
    e->tx_map = nullptr;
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

void
nr_ul_harq_next_rep(const NrCell *cell, NrUlDataTransfer *dt, int ue_flag, int avail_only)
{
    const int n_rep = dt->n_rep > 0 ? dt->n_rep : 1;
    if (dt->cur_rep >= n_rep)
        return;
    dt->new_data = 0;
    dt->rv = (uint8_t)ul_next_rv_idx(dt->rv);
    const int64_t wrap = nr_cell_ul_wrap(cell);
    const bool count_all = !avail_only && !dt->msg3;
    int64_t s = dt->rx_slot;
    // The repetitions of a grant lie in the prepared part of the ring.
    for (int k = 0; k < NR_UL_ALLOC_SLOT_COUNT; k++) {
        s = (s + 1) % wrap;
        if (nr_ul_slot_usable(cell, dt->start_symb, s, ue_flag))
            break;
        if (count_all) {
            dt->cur_rep++;
            dt->rv = (uint8_t)ul_next_rv_idx(dt->rv);
            if (dt->cur_rep >= n_rep)
                break;
        }
    }
    dt->rx_slot = (int32_t)s;
}

/* ---- SRS slots ---- */

void
mark_srs_slots(const NrUeSrsResourceSet *sets, int count, const NrUeSrsResource *rsc, uint8_t *map)
{
    for (int i = 0; i < count; i++) {
        const NrUeSrsResourceSet *s = &sets[i];
        if (s->res_type != NR_SRS_PERIODIC)
            continue;
        for (int j = 0; j < s->n_rsc; j++) {
            const NrUeSrsResource *usrs = &rsc[s->rsc[j]];
            TVK_ASSERT(usrs->srs_bitmap_index >= 0);
            map[usrs->srs_bitmap_index] = 1;
        }
    }
}

int
nr_find_scheduled_srs(NrUeUlCarrier *ul, const NrUeSrsResourceSet **out_cfg, int64_t slot,
                      const NrUeSrsResource **out_rsc, const NrSrsResourceCfg **out_rsc_cfg,
                      int with_periodic)
{
    const NrUeUlBwp *b = ul->cur_ul_bwp;
    if (!b || !b->srs_sets || !b->srs_resources)
        return 0;
    auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
    const auto *res = static_cast<const NrUeSrsResource *>(b->srs_resources);
    int n_srs = 0;
    for (int i = 0; i < b->ue_srs_resource_set_count; i++) {
        NrUeSrsResourceSet *us = &sets[i];
        const bool periodic = us->res_type == NR_SRS_PERIODIC;
        bool all = false;
        if (!periodic) {
            if (us->res_type != NR_SRS_APERIODIC || us->ap_state != NR_SRS_AP_TRIGGERED ||
                us->ap_slot != slot)
                continue;
            us->ap_state = NR_SRS_AP_IDLE;
            all = true;
        } else if (!with_periodic || !us->enabled) {
            continue;
        }
        for (int j = 0; j < us->n_rsc; j++) {
            const NrUeSrsResource *r = &res[us->rsc[j]];
            const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
            if (!all &&
                (r->srs_bitmap_index < 0 || t->period <= 0 || slot % t->period != r->slot_offset))
                continue;
            TVK_ASSERT(n_srs < NR_SRS_MAX_PER_SLOT && "n_srs <= 2");
            out_cfg[n_srs] = us;
            out_rsc[n_srs] = r;
            out_rsc_cfg[n_srs] = t;
            n_srs++;
        }
    }
    return n_srs;
}

int
nr_ue_aperiodic_srs_request(NrUeServCell *sc)
{
    int v = ap_request_carrier(&sc->ul);
    if (v)
        return v;
    v = ap_request_carrier(&sc->sul);
    return v ? (1 << 2) | v : 0;
}

NrSrsApSlot *
nr_srs_ap_slot(NrCell *cell, int bwp_idx, int64_t slot)
{
    if (bwp_idx < 0 || bwp_idx >= NR_MAX_UL_BWP || !cell->srs_ap_ring[bwp_idx])
        return nullptr;
    return &cell->srs_ap_ring[bwp_idx][mod_int(slot, NR_UL_ALLOC_SLOT_COUNT)];
}

void
nr_srs_ap_alloc_slot_reset(NrCell *cell, int64_t slot)
{
    const int n20 = 20 << cell->ul_mu;
    const int symb = cell->srs.symbols[mod_int(slot, n20)];
    const NrCellSvc *svc = &cell->svc;
    for (int b = 0; b < cell->ul_bwp_count && b < NR_MAX_UL_BWP; b++) {
        NrSrsApSlot *g = nr_srs_ap_slot(cell, b, slot);
        const NrSrsAllocator *a = ap_allocator(cell, b);
        if (!g || !a)
            continue;
        memset(g, 0, sizeof(*g));
        const int per = a->n_symb ? a->n_symb : 1;
        g->n_pos = (uint8_t)(symb / per);
        g->n_freq_pos = (uint8_t)(a->n_freq_pos < 1 ? 1 : a->n_freq_pos);
        g->comb_size = (uint8_t)(a->comb_size > 0 ? a->comb_size : 2);
        TVK_ASSERT(g->n_freq_pos * g->comb_size <= NR_SRS_AP_OCC_WORDS * 64);
        // With several BWPs carrying SRS, each SRS slot belongs to one.
        const int own = cell->ul_bwp[b].bwp_id;
        if (g->n_pos == 0)
            g->bwp_id = -1;
        else if (svc->srs_bwp_slot && svc->srs_bwp_period > 0)
            g->bwp_id = svc->srs_bwp_slot[mod_int(slot, svc->srs_bwp_period)];
        else
            g->bwp_id = (int16_t)own;
    }
}
