// SRS resources of an NR UE (see the header): the sets and resources of a
// UE UL BWP (explicit or automatic), their placement in the cell BWP's SRS
// occupancy, their UL schedule marks and their release; and the default SRS
// of a BWP used for SRS carrier switching.
#include "enb/nr_rrc/nr_ue_srs.h"

#include "common/rnd.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <algorithm>
#include <string.h>

namespace
{

// Indexed by n_symb_idx, so index 2 means four symbols. place_aperiodic takes one less than the
// count as start symbol, here 3.
constexpr int symb_counts[3] = {1, 2, 4};

// Aperiodic triggers are sent by the DCI; the timer only bounds how long a
// trigger stays pending, its expiry does nothing more.
void
trigger_timer_cb(void *opaque, Timer *)
{
    nr_timer_cb_nop(opaque);
}

// The UE's NR capabilities are not parsed yet: every UE is taken as one
// whose capabilities are unknown, which builds the explicit SRS.
bool
ue_caps_known(const NrUeCtx *)
{
    return false;
}

// Goes through the carrier's cell rather than b->ul_bwp because callers write the occupancy found
// here. ul->cell must be set.
NrBwpSrs *
cell_srs(NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    // The UE state points at the cell's BWP read-only; the occupancy of
    // its allocator is the cell's run-time state.
    return &ul->cell->ul_bwp[b->ul_bwp->index].srs;
}

// Periodic SRS period of a cell BWP (the allocator's cycle), 0 without
// periodic SRS.
int
srs_period(const NrUlBwp *bwp)
{
    const NrSrsAllocator *a = &bwp->srs.alloc;
    // A 0 makes nr_ue_allocate_srs_bwp build no slot mask and fail on the first resource that is
    // not aperiodic.
    return a->in_use && a->periodic && a->pos ? a->period : 0;
}

// Hopping positions of a resource (TS 38.211 6.4.1.4.3): the product of
// N_b over the hopping levels b_hop < b <= B_SRS.
int
hop_positions(const NrSrsResourceCfg *t)
{
    int h = 1;
    // With b_hop at or above b_srs the loop does not run and the result is 1, meaning one position
    // and no hopping. With b_hop 0 and b_srs 2 it multiplies the entries of levels 1 and 2. The
    // bound of 4 keeps the index inside the table's levels.
    for (int b = t->b_hop + 1; b <= t->b_srs && b < 4; b++)
        h *= nr_srs_bw_config[t->c_srs][b][1];
    return h;
}

// Flat index with the candidate outermost, then the frequency position, then the comb. With 4
// frequency positions and comb size 2, candidate 3, position 1, comb 1 gives (3 * 4 + 1) * 2 + 1 =
// 27. release_bwp_places takes the index apart again, so both must keep the same layout.
int
occ_index(const NrSrsAllocator *a, int cand, int fpos, int comb)
{
    return (cand * a->n_freq_pos + fpos) * a->comb_size + comb;
}

// Calls @p fn(candidate) for every occurrence over the allocator's table of
// the candidate @p c of a resource repeating every @p period slots.
template <typename Fn>
void
for_each_occurrence(const NrSrsAllocator *a, int c, int period, Fn fn)
{
    // The candidate's rank inside its slot is kept and looked up in each later slot of the cycle.
    // The second position of slot 3 with period 10 and a table of 20 slots visits the second
    // positions of slots 3 and 13. The period must be positive or the loop would not advance.
    const int slot0 = a->pos[c].slot;
    const int within = c - a->slot_first_pos[slot0];
    for (int s = slot0; s < a->table_len; s += period) {
        const int f = a->slot_first_pos[s];
        // A negative first index marks a slot without positions. A slot with fewer positions than
        // the rank would spill into the next slot's entries, which the slot comparison catches.
        // Both cases are skipped.
        if (f >= 0 && f + within < a->n_pos && a->pos[f + within].slot == s)
            fn(f + within);
    }
}

Timer *
set_timer(NrUeSrsResourceSet *s)
{
    return &s->trigger_timer;
}

// The timer lives inside the set, so the sets array must not be freed while the timer is pending;
// nr_ue_free_srs_bwp stops it first.
void
arm_trigger_timer(NrUeCtx *ue, NrUeSrsResourceSet *s)
{
    EnbCtx *enb = ue->cell->cell_common.enb;
    if (enb)
        lte_timer_init(&enb->wheel, set_timer(s), trigger_timer_cb, ue);
}

// The occupancy places of the placed resources of @p b given back, with
// their UL schedule marks.
void
release_bwp_places(NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    auto *res = static_cast<NrUeSrsResource *>(b->srs_resources);
    NrSrsAllocator *a = &cell_srs(ul, b)->alloc;
    for (int k = 0; k < b->ue_srs_resource_count; k++) {
        NrUeSrsResource *r = &res[k];
        // A negative index marks a resource that holds no place: an aperiodic one, or one not
        // reached before an allocation failed. This allows a call after a partial allocation, and
        // a second call finds nothing to give back.
        if (r->srs_bitmap_index < 0)
            continue;
        const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
        // Mirrors the mark set by place_periodic, so slot offset and period must still be the
        // values used there.
        nr_ue_change_periodic_ul_to_sched(ul, r->slot_offset, t->period, NR_PERIODIC_SRS, 0);
        const int per_cand = a->n_freq_pos * a->comb_size;
        // Undoes occ_index: with 4 frequency positions and comb size 2, index 27 gives candidate
        // 27 / 8 = 3 and remainder 3. The remainder holds frequency position and comb together,
        // and adding comb_size moves one frequency position up on the same comb.
        const int cand = r->srs_bitmap_index / per_cand, fc = r->srs_bitmap_index % per_cand;
        const int h_count = hop_positions(t);
        for_each_occurrence(a, cand, t->period, [&](int c) {
            for (int h = 0; h < h_count; h++)
                a->occupancy[c * per_cand + fc + h * a->comb_size] = 0;
        });
        r->srs_bitmap_index = -1;
    }
}

uint8_t
random_below(NrUeCtx *ue, int n)
{
    // Covers zero and negative ranges too, so callers may pass the result of a division that came
    // out as 0. The result is narrowed to 8 bits, so n must not exceed 256.
    if (n <= 1)
        return 0;
    return (uint8_t)(rnd_next_u32(ue->cell->cell_common.enb->rnd) % (uint32_t)n);
}

// Places periodic or semi-persistent resource @p r. @return 0 or -1.
int
place_periodic(NrUeUlCarrier *ul, NrUeUlBwp *b, NrUeSrsResource *r, uint8_t *mask, int mask_len)
{
    // First-fit search over time candidates, then frequency positions, then combs. The first
    // combination free at every occurrence wins. Success updates the cell's occupancy, the UE's
    // slot mask and the UL schedule marks together; failure leaves all three untouched.
    const NrCell *cell = ul->cell;
    NrSrsAllocator *a = &cell_srs(ul, b)->alloc;
    const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
    const int period = t->period;
    if (!a->pos || period <= 0)
        return -1;
    // Only candidates of the first period are tried, since later slots are reached as their
    // repetitions. The count stops at the first slot beyond the period, so it relies on positions
    // being sorted by slot.
    int k_count = 0;
    while (k_count < a->n_pos && a->pos[k_count].slot < period)
        k_count++;
    const int h_count = hop_positions(t);
    // A symbol count of 0 is taken as 1, which keeps the division u / g below defined.
    const int g = a->n_symb ? a->n_symb : 1;
    // Slots in 20 ms at the cell's numerology: 20 for ul_mu 0, 40 for ul_mu 1. It is the cycle in
    // which ul_symbs is read.
    const int n20 = 20 << cell->ul_mu;
    const NrCellSvc *svc = &cell->svc;
    for (int c = 0; c < k_count; c++) {
        const int slot = a->pos[c].slot;
        // Mask values: 0 is free, 1 is closed, 2 still accepts a resource in the first half, 3
        // still accepts one in the second half.
        const int m = mask[slot % mask_len];
        if (m == 1)
            continue;
        // Where the cell has a table assigning SRS slots to BWPs, slots assigned to another BWP
        // are passed over.
        if (svc->srs_bwp_slot && svc->srs_bwp_period > 0 &&
            svc->srs_bwp_slot[slot % svc->srs_bwp_period] != (uint8_t)b->ul_bwp->bwp_id)
            continue;
        const int u = cell->tdd.ul_symbs[slot % n20];
        const int sym = a->pos[c].symb_offset;
        // With g = 2 and u = 6, the first half is offsets 0 and 1 and the second half starts at 2
        // * 3 - 1 = 5; offset 3 is in neither. With u below g both are false, so a resource with a
        // port group cannot use the slot.
        const bool first_half = sym < g && u >= g;
        const bool second_half = sym >= g * (u / g) - 1 && u >= g;
        if ((m == 3 && !second_half) || (m == 2 && !first_half))
            continue;
        // Port group 1 goes to the second half and group 2 to the first, the same split as in
        // place_aperiodic.
        if ((r->port_group == 1 && !second_half) || (r->port_group == 2 && !first_half))
            continue;
        // Steps by whole hopping groups so that groups cannot partly overlap. With 10 positions
        // and h_count 4 it tries 0 and 4, then stops because 8 + 4 exceeds 10.
        for (int fp = 0; fp + h_count <= a->n_freq_pos; fp += h_count) {
            for (int comb = 0; comb < a->comb_size; comb++) {
                bool free = true;
                for_each_occurrence(a, c, period, [&](int o) {
                    // Once free turns false the loop condition keeps it false for the remaining
                    // occurrences, so a later free place cannot hide an earlier clash.
                    for (int h = 0; h < h_count && free; h++)
                        free = a->occupancy[occ_index(a, o, fp + h, comb)] == 0;
                });
                if (!free)
                    continue;
                // The index of the first occurrence is stored, and release_bwp_places derives the
                // other occurrences from it.
                r->srs_bitmap_index = occ_index(a, c, fp, comb);
                r->slot_offset = (uint16_t)slot;
                r->start_symb = (uint8_t)sym;
                r->comb_offset = (uint8_t)comb;
                r->freq_pos = (uint16_t)(fp * a->rb_groups);
                // A port-group resource in an untouched slot closes only its own half: 3 after the
                // first half, 2 after the second. A second resource in that slot, or one without a
                // port group, closes the slot with 1.
                const uint8_t v = r->port_group && m == 0 ? (first_half ? 3 : 2) : 1;
                for_each_occurrence(a, c, period, [&](int o) {
                    for (int h = 0; h < h_count; h++)
                        a->occupancy[occ_index(a, o, fp + h, comb)] = 1;
                    mask[a->pos[o].slot % mask_len] = v;
                });
                nr_ue_change_periodic_ul_to_sched(ul, slot, period, NR_PERIODIC_SRS, 1);
                return 0;
            }
        }
    }
    return -1;
}

// Time and frequency of an aperiodic resource.
void
place_aperiodic(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b, NrUeSrsResource *r)
{
    const NrSrsAllocator *a = &cell_srs(ul, b)->alloc;
    const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
    // A template without a period gets fixed values and does not use the allocator's geometry.
    if (t->period == 0) {
        r->comb_offset = 0;
        r->freq_pos = 0;
        r->start_symb = (uint8_t)(symb_counts[t->n_symb_idx] - 1);
        return;
    }
    // Without a port group, the start is drawn from multiples of g, less one. With s = 6 and g =
    // 2, the draw of 0 to 2 gives 1, 3 or 5. No occupancy is recorded for aperiodic resources, so
    // several UEs may land on the same place.
    const int s = a->max_slot_symb, g = a->n_symb ? a->n_symb : 1;
    if (r->port_group == 1)
        r->start_symb = (uint8_t)(s - 1);
    else if (r->port_group == 2)
        r->start_symb = (uint8_t)(g - 1);
    else if (g > s)
        r->start_symb = (uint8_t)(g - 1);
    else
        r->start_symb = (uint8_t)(g * (1 + random_below(ue, s / g)) - 1);
    r->comb_offset = random_below(ue, t->comb_size);
    // freqDomainPosition (n_RRC) counts in steps of 4 RBs (TS 38.211
    // 6.4.1.4.3: n_b = floor(4 n_RRC / m_SRS,b) mod N_b): position k of the
    // allocator is n_RRC = k x m_SRS,B / 4, as for the periodic resources.
    const int h = hop_positions(t);
    // A non-zero configured n_rrc wins. Otherwise the draw picks a whole hopping group: with 8
    // positions and h = 2, position 0, 2, 4 or 6, scaled by rb_groups.
    r->freq_pos = t->n_rrc ? (uint16_t)t->n_rrc
                           : (uint16_t)(h * random_below(ue, a->n_freq_pos / h) * a->rb_groups);
}

// Appends to the BWP's array and advances the count, so the new index is the count before the
// call. There is no bounds check; the builders must size the array for all their resources. The
// index of -1 marks the resource as unplaced, which nr_ue_allocate_srs_bwp asserts.
NrUeSrsResource *
new_resource(NrUeUlBwp *b, int cell_rsc, int set_index, int ports, int pos_in_set)
{
    auto *res = static_cast<NrUeSrsResource *>(b->srs_resources);
    NrUeSrsResource *r = &res[b->ue_srs_resource_count++];
    memset(r, 0, sizeof(*r));
    r->cell_rsc = (int8_t)cell_rsc;
    r->set_index = (uint8_t)set_index;
    r->ports = (uint8_t)ports;
    r->pos_in_set = (uint8_t)pos_in_set;
    r->port_kind = 1;
    r->srs_bitmap_index = -1;
    return r;
}

} // namespace

/* ---- Templates ---- */

const NrSrsResourceCfg *
nr_ue_srs_rsc_cfg(const NrUeUlBwp *b, const NrUeSrsResource *r)
{
    // The two builders fill the indexes differently. In automatic mode all resources of an
    // automatic set share one template, found by set_index, and cell_rsc is only a running number.
    // In explicit mode cell_rsc selects the cell resource.
    const NrBwpSrs *s = &b->ul_bwp->srs;
    if (b->srs_auto)
        return &s->auto_sets[r->set_index].res;
    return &s->res[r->cell_rsc];
}

/* ---- Building ---- */

void
nr_ue_init_srs_bwp_explicit(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    // The BWP must hold no SRS yet, or the arrays allocated below would replace ones still in use.
    TVK_ASSERT(b->ue_srs_resource_count == 0);
    TVK_ASSERT(b->ue_srs_resource_set_count == 0);
    const NrUlBwp *cb = b->ul_bwp;
    const NrBwpSrs *s = &cb->srs;
    b->srs_auto = 0;
    b->srs_resources = tvk_mallocz(sizeof(NrUeSrsResource) * (size_t)std::max(1, s->n_res));
    b->srs_sets = tvk_mallocz(sizeof(NrUeSrsResourceSet) * (size_t)std::max(1, s->n_sets));
    TVK_ASSERT(b->srs_resources && b->srs_sets);
    auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
    // Maps a cell resource to its UE resource, -1 while it has none. If set 0 lists resources 0
    // and 1 and set 1 lists 1 again, the second use points to the existing UE resource, which
    // keeps the set index and position of its first use.
    int8_t ue_idx[NR_SRS_MAX_RESOURCES];
    memset(ue_idx, -1, sizeof(ue_idx));
    for (int i = 0; i < s->n_sets; i++) {
        const NrSrsResourceSet *cs = &s->sets[i];
        // Skipped sets make UE set positions differ from the cell's, which is why cell_set records
        // the cell index.
        if (ul->srs_only && cs->usage != NR_SRS_USAGE_ANTENNA_SWITCHING)
            continue;
        NrUeSrsResourceSet *us = &sets[b->ue_srs_resource_set_count++];
        memset(us, 0, sizeof(*us));
        us->set_id = (int8_t)cs->id;
        us->cell_set = (uint8_t)i;
        us->usage = cs->usage;
        us->res_type = cs->res_type;
        us->enabled = 1;
        // Resources beyond NR_UE_SRS_SET_MAX_RSC are left out of the UE's set.
        for (int j = 0; j < cs->n_res && j < NR_UE_SRS_SET_MAX_RSC; j++) {
            const int k = cs->res_idx[j];
            if (ue_idx[k] < 0) {
                ue_idx[k] = (int8_t)b->ue_srs_resource_count;
                new_resource(b, k, i, s->res[k].ports_idx, j);
            }
            us->rsc[us->n_rsc++] = (uint8_t)ue_idx[k];
        }
        if (cs->res_type == NR_SRS_APERIODIC) {
            us->ap_trigger = cs->ap_trigger;
            us->slot_offset = cs->slot_offset;
            arm_trigger_timer(ue, us);
        }
    }
    b->srs_ports = cb->cb_srs_ports;
    b->srs_nc_count = cb->ncb_srs_resources;
    b->srs_max_layers = (uint8_t)std::min<int>(b->srs_ports, ul->cell->n_antenna_ul);
}

void
nr_ue_init_srs_bwp_auto(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    // Works in two passes: the first counts resources and sets to size the arrays, the second
    // fills them. Both must follow the same per-entry counts, which the assertions after the
    // second pass check.
    TVK_ASSERT(b->ue_srs_resource_count == 0);
    TVK_ASSERT(b->ue_srs_resource_set_count == 0);
    const NrCell *cell = ul->cell;
    const NrUlBwp *cb = b->ul_bwp;
    const NrBwpSrs *s = &cb->srs;
    b->srs_auto = 1;
    // Without the UE's band-combination record: one port, no antenna
    // switching (mode 4), one non-codebook layer.
    // A carrier in UL Tx switching sends from one port as well.
    const int port_idx = 0, nc_max = 1;
    int mode = 4;
    if (!s->allow_xtyr && mode <= 2)
        mode = 4;

    // The counts of the table of automatic sets.
    int n_rsc[NR_SRS_MAX_AUTO_SETS], n_set[NR_SRS_MAX_AUTO_SETS];
    int usrs_count = 0, usrs_set_count = 0;
    for (int i = 0; i < s->srs_auto_set_count; i++) {
        const NrSrsAutoSet *as = &s->auto_sets[i];
        int r = 0, n = 0;
        if (as->usage == NR_SRS_USAGE_ANTENNA_SWITCHING) {
            if (mode == 1) {
                r = 4;
                n = as->res_type == NR_SRS_APERIODIC ? 2 : 1;
            } else if (mode == 3) {
                r = n = 1;
            } else if (mode == 0 || mode == 2) {
                r = 2;
                n = 1;
            }
        } else if (as->usage == NR_SRS_USAGE_NON_CODEBOOK) {
            // No set is created when the resource count comes out as 0. A carrier used only for
            // SRS gets neither codebook nor non-codebook sets.
            r = ul->srs_only ? 0 : std::min<int>(nc_max, s->ncb_rsc_count);
            n = r > 0;
        } else {
            r = n = ul->srs_only ? 0 : 1;
        }
        n_rsc[i] = r;
        n_set[i] = n;
        usrs_count += r;
        usrs_set_count += n;
    }
    b->srs_resources = tvk_mallocz(sizeof(NrUeSrsResource) * (size_t)std::max(1, usrs_count));
    b->srs_sets = tvk_mallocz(sizeof(NrUeSrsResourceSet) * (size_t)std::max(1, usrs_set_count));
    TVK_ASSERT(b->srs_resources && b->srs_sets);
    auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
    int usrs_set_idx = 0, nc_count = 0, cb_ports_idx = 0;
    for (int i = 0; i < s->srs_auto_set_count; i++) {
        const NrSrsAutoSet *as = &s->auto_sets[i];
        const int ports = std::min<int>(port_idx, as->res.ports_idx);
        const bool ant_sw = as->usage == NR_SRS_USAGE_ANTENNA_SWITCHING;
        // Spreads an entry's resources evenly over its sets: 4 resources in 2 sets make 2 per set.
        // The check avoids dividing by zero for entries without sets.
        const int per_set = n_set[i] ? n_rsc[i] / n_set[i] : 0;
        int local = 0;
        for (int k = 0; k < n_set[i]; k++) {
            NrUeSrsResourceSet *us = &sets[usrs_set_idx];
            memset(us, 0, sizeof(*us));
            us->set_id = (int8_t)usrs_set_idx;
            us->cell_set = (uint8_t)i;
            us->usage = as->usage;
            us->res_type = as->res_type;
            us->enabled = 1;
            for (int j = 0; j < per_set; j++, local++) {
                const int idx = b->ue_srs_resource_count;
                NrUeSrsResource *r = new_resource(b, local, i, ports, j);
                if (ant_sw) {
                    // local runs on across the sets of one entry, so port groups alternate 1, 2,
                    // 1, 2 over all its resources.
                    r->port_group = (uint8_t)(1 + (local & 1));
                    r->port_kind = 3;
                }
                us->rsc[us->n_rsc++] = (uint8_t)idx;
            }
            if (as->res_type == NR_SRS_APERIODIC) {
                // Set 0 gets trigger 1, so trigger 0 is not given to any set.
                us->ap_trigger = (uint8_t)(us->set_id + 1);
                us->slot_offset = 7;
                arm_trigger_timer(ue, us);
            }
            usrs_set_idx++;
        }
        if (as->usage == NR_SRS_USAGE_NON_CODEBOOK)
            nc_count += n_rsc[i];
        if (as->usage == NR_SRS_USAGE_CODEBOOK && n_rsc[i])
            cb_ports_idx = ports;
    }
    TVK_ASSERT(usrs_set_idx == usrs_set_count);
    TVK_ASSERT(b->ue_srs_resource_count == usrs_count);
    b->ue_srs_resource_set_count = (uint8_t)usrs_set_count;
    if (cb->tx_config == 1) {
        b->srs_nc_count = (uint8_t)nc_count;
        b->srs_max_layers = (uint8_t)std::min({nc_count, nc_max, (int)cell->n_antenna_ul});
    } else {
        // The port index is an exponent: 0, 1 and 2 mean 1, 2 and 4 ports.
        b->srs_ports = (uint8_t)(1 << cb_ports_idx);
        b->srs_nc_count = 1;
        b->srs_max_layers = (uint8_t)std::min<int>(b->srs_ports, cell->n_antenna_ul);
    }
}

/* ---- Placement ---- */

int
nr_ue_allocate_srs_bwp(NrUeCtx *ue, NrUeUlCarrier *ul, NrUeUlBwp *b, const uint8_t *excl)
{
    // Builds the UE's sets and resources, prepares the slot mask, then places each resource. Any
    // failure undoes the whole BWP. When periodic SRS is in use, excl must be null or hold one
    // byte per slot of the period.
    const NrBwpSrs *s = &b->ul_bwp->srs;
    if (ue_caps_known(ue) && s->srs_auto_set_count > 0)
        nr_ue_init_srs_bwp_auto(ue, ul, b);
    else
        nr_ue_init_srs_bwp_explicit(ue, ul, b);

    const int period = srs_period(b->ul_bwp);
    int rc = 0;
    if (period > 0) {
        // The BWP's own slot mask: the exclusions, then the UE's gap when
        // it repeats within the SRS period.
        b->srs_slot_mask = static_cast<uint8_t *>(tvk_mallocz((size_t)period));
        TVK_ASSERT(b->srs_slot_mask);
        b->srs_mask_len = period;
        if (excl)
            memcpy(b->srs_slot_mask, excl, (size_t)period);
        const auto &g = ue->meas_gap[0];
        // The mask has one entry per slot of the SRS period, so the gap must fall on the same
        // entries each time. A gap period of 20 fits an SRS period of 40; a gap period of 40 does
        // not fit 20 and is left out.
        if (g.offset >= 0 && g.period > 0 && period % g.period == 0)
            periodic_table_mark_used(b->srs_slot_mask, g.offset, g.period, period, g.length + 1,
                                     nullptr);
    }
    auto *res = static_cast<NrUeSrsResource *>(b->srs_resources);
    for (int k = 0; k < b->ue_srs_resource_count && rc == 0; k++) {
        NrUeSrsResource *r = &res[k];
        TVK_ASSERT(r->srs_bitmap_index == -1);
        const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, r);
        if (t->cyclic_shift >= 0) {
            r->cyclic_shift = (uint8_t)t->cyclic_shift;
        } else {
            // The range is 12 shifts for comb 4 and 8 otherwise. ports is an index, so 2 means
            // four ports, which halves the range: comb 4 then draws from 0 to 5.
            const int m = (t->comb_size == 4 ? 12 : 8) / (r->ports == 2 ? 2 : 1);
            r->cyclic_shift = random_below(ue, m);
        }
        if (t->res_type == NR_SRS_APERIODIC)
            place_aperiodic(ue, ul, b, r);
        else if (period <= 0 || place_periodic(ul, b, r, b->srs_slot_mask, b->srs_mask_len) < 0)
            rc = -1;
    }
    // Places must be given back before the free, because the release finds them through the
    // resources that the free discards.
    if (rc < 0) {
        release_bwp_places(ul, b);
        nr_ue_free_srs_bwp(b);
    }
    // Done on failure too, since the BWP's earlier SRS is gone either way and CSI taken from it no
    // longer applies.
    ul->srs_gen++;
    ul->srs_csi.valid = 0;
    return rc;
}

// Uses the UL carrier, or the SUL when the UL has no SRS; having neither counts as success. On -1,
// BWPs that were already placed keep their places, so the caller still has to run
// nr_ue_remove_srs_sched and then nr_ue_free_srs.
int
nr_ue_allocate_srs(NrUeCtx *ue, NrUeServCell *sc)
{
    NrUeUlCarrier *c = sc->ul.enabled && sc->ul.has_srs     ? &sc->ul
                       : sc->sul.enabled && sc->sul.has_srs ? &sc->sul
                                                            : nullptr;
    if (!c || c->ul_bwp_count < 1)
        return 0;
    const int period = srs_period(c->ul_bwps[0].ul_bwp);
    // The mask may live on the stack because each BWP copies it into its own. The size is at least
    // 1 even when no period exists.
    DsuStackGuard g_mask((size_t)std::max(period, 1));
    uint8_t *mask = period > 0 ? g_mask.as<uint8_t>() : nullptr;
    if (mask) {
        memset(mask, 0, (size_t)period);
        // The periodic SRS of the UE's other serving cells that send SRS
        // on a switched carrier with the same period.
        const bool self_switched = c->srs_only || c->ul_tx_switch.configured;
        for (int i = 0; i < ue->n_serv_cells; i++) {
            NrUeServCell *o = ue->serv_cells[i];
            if (!o || o == sc)
                continue;
            for (NrUeUlCarrier *oc : {&o->ul, &o->sul}) {
                if (!oc->enabled || !oc->has_srs || oc->ul_bwp_count < 1)
                    continue;
                // For serving cell 0, only other carriers that are SRS-only or in UL Tx switching
                // block slots. For any other serving cell, the others block slots only if the
                // chosen carrier is itself such a carrier.
                if (sc->serv_cell_index == 0 ? !(oc->srs_only || oc->ul_tx_switch.configured)
                                             : !self_switched)
                    continue;
                const NrUeUlBwp *ob = &oc->ul_bwps[0];
                // Masks are indexed by slot within the period, so entries match only between equal
                // periods.
                if (srs_period(ob->ul_bwp) != period || !ob->srs_slot_mask)
                    continue;
                // Half-used slots, marked 2 or 3, also become 1 here: the other cell's slot is
                // closed entirely.
                for (int k = 0; k < period; k++)
                    if (ob->srs_slot_mask[k])
                        mask[k] = 1;
            }
        }
    }
    // mask does not change between these calls, so the BWPs of one carrier do not exclude each
    // other's slots.
    for (int i = 0; i < c->ul_bwp_count; i++)
        if (nr_ue_allocate_srs_bwp(ue, c, &c->ul_bwps[i], mask) < 0)
            return -1;
    // When both carriers send SRS, the SUL is placed second and avoids every slot the UL marked.
    // Sharing the mask needs equal periods, so a mismatch fails the allocation.
    if (c == &sc->ul && sc->sul.enabled && sc->sul.has_srs && sc->sul.ul_bwp_count > 0) {
        if (srs_period(sc->sul.ul_bwps[0].ul_bwp) != period)
            return -1;
        for (int i = 0; mask && i < c->ul_bwp_count; i++) {
            const NrUeUlBwp *b = &c->ul_bwps[i];
            for (int k = 0; b->srs_slot_mask && k < period && k < b->srs_mask_len; k++)
                if (b->srs_slot_mask[k])
                    mask[k] = 1;
        }
        for (int i = 0; i < sc->sul.ul_bwp_count; i++)
            if (nr_ue_allocate_srs_bwp(ue, &sc->sul, &sc->sul.ul_bwps[i], mask) < 0)
                return -1;
    }
    return 0;
}

/* ---- Release ---- */

void
nr_ue_remove_srs_sched(NrUeServCell *sc)
{
    // Must run before nr_ue_free_srs, which resets the resource counts and leaves nothing to find
    // the places by. Carriers without a cell are skipped, as the occupancy is reached through it.
    for (NrUeUlCarrier *ul : {&sc->ul, &sc->sul})
        if (ul->cell)
            for (int i = 0; i < ul->ul_bwp_count; i++)
                release_bwp_places(ul, &ul->ul_bwps[i]);
}

void
nr_ue_free_srs_bwp(NrUeUlBwp *b)
{
    // Frees only the UE's side and leaves the cell's occupancy alone. Timers are stopped first
    // because they sit inside the sets array. The zeroed counts and null pointers let the builders
    // run again on this BWP.
    auto *sets = static_cast<NrUeSrsResourceSet *>(b->srs_sets);
    for (int j = 0; j < b->ue_srs_resource_set_count; j++)
        if (sets[j].res_type == NR_SRS_APERIODIC)
            lte_timer_stop(&sets[j].trigger_timer);
    tvk_free(b->srs_resources);
    b->srs_resources = nullptr;
    b->ue_srs_resource_count = 0;
    tvk_free(b->srs_sets);
    b->srs_sets = nullptr;
    b->ue_srs_resource_set_count = 0;
    tvk_free(b->srs_slot_mask);
    b->srs_slot_mask = nullptr;
    b->srs_mask_len = 0;
}

void
nr_ue_free_srs(NrUeServCell *sc)
{
    for (NrUeUlCarrier *ul : {&sc->ul, &sc->sul})
        if (ul->has_srs)
            for (int i = 0; i < ul->ul_bwp_count; i++)
                nr_ue_free_srs_bwp(&ul->ul_bwps[i]);
}

/* ---- Carrier switching ---- */

void
nr_srs_default_carrier_switch(NrCell *cell, NrUlBwp *bwp)
{
    // Replaces the BWP's SRS configuration by one resource in one codebook set. UE resources refer
    // to s->res by index and to the allocator's occupancy, so none may be placed on this BWP when
    // it runs.
    NrBwpSrs *s = &bwp->srs;
    nr_srs_allocator_free(&s->alloc);
    memset(&s->alloc, 0, sizeof(s->alloc));
    tvk_free(s->res);
    tvk_free(s->sets);
    s->res = static_cast<NrSrsResourceCfg *>(tvk_mallocz(sizeof(NrSrsResourceCfg)));
    s->sets = static_cast<NrSrsResourceSet *>(tvk_mallocz(sizeof(NrSrsResourceSet)));
    TVK_ASSERT(s->res && s->sets);
    NrSrsResourceCfg *r = &s->res[0];
    // Must come before the set is filled, since the set copies its type and period from this
    // resource.
    nr_srs_set_default_bandwidth(cell->n_id_cell, bwp, r);
    r->id = 0;
    s->n_res = 1;
    NrSrsResourceSet *set = &s->sets[0];
    set->id = 0;
    set->usage = NR_SRS_USAGE_CODEBOOK;
    set->res_type = r->res_type;
    set->period = r->period;
    set->n_res = 1;
    set->res_id[0] = 0;
    set->res_idx[0] = 0;
    set->alpha_given = 0;
    // The same trigger and offset that nr_ue_init_srs_bwp_auto gives an aperiodic set with id 0.
    set->ap_trigger = 1;
    set->slot_offset = 7;
    s->n_sets = 1;
    s->present = 1;
    s->auto_mode = 0;
    // With no automatic sets, nr_ue_allocate_srs_bwp takes the explicit path and uses the resource
    // built here.
    s->srs_auto_set_count = 0;
    // The resource goes into the cleared allocator before the allocator is initialised for the
    // cell's numerology and SRS symbols.
    TVK_ASSERT(nr_srs_allocator_update_res(&s->alloc, r) == 0);
    TVK_ASSERT(nr_srs_allocator_init(cell->ul_mu, cell->srs.symbols, &s->alloc) == 0);
}
