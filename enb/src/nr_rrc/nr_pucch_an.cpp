// PUCCH HARQ-ACK resources of an NR UE: its random share of each UL BWP's
// short and long pools, and the PDCCH monitoring occasions of its HARQ-ACK
// slot frames (see enb/nr_mac/nr_ansf.h).
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_mac/nr_ansf.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// @p n distinct pool indexes of the pool [@p first, @p first + @p count)
// into @p out: at random, in draw order, when the UE gets part of the pool;
// the whole pool in order when it gets all of it.
void
pick_subset(int32_t *out, int n, int first, int count, RndState *rnd)
{
    TVK_ASSERT(n <= 8);
    if (n < count && rnd) {
        rnd_diff_tab(out, n, first, count, rnd);
    } else {
        for (int k = 0; k < n; k++)
            out[k] = first + k;
    }
}

} // namespace

void
nr_pucch_an_alloc_ue_init(NrUeServCell *sc)
{
    NrUeUlCarrier *ul = sc->pucch_ul;
    if (!ul || !ul->cell)
        return;
    NrCell *cell = ul->cell;
    RndState *rnd = cell->cell_common.enb ? cell->cell_common.enb->rnd : nullptr;
    for (int i = 0; i < ul->ul_bwp_count; i++) {
        NrUeUlBwp *b = &ul->ul_bwps[i];
        const NrUlBwp *w = b->ul_bwp;
        if (!w)
            continue;
        const NrBwpPucch *ul_bwp = &w->pucch;
        const NrPucchPool *pool = &cell->pucch_pool[w->index];
        for (int k = 0; k < 8; k++)
            b->short_an_rsc[k] = b->long_an_rsc[k] = -1;

        // 1. Short set.
        if (ul_bwp->ue_short_pucch_an_rsc_count >= ul_bwp->short_pucch_an_rsc_count)
            TVK_ASSERT(ul_bwp->ue_short_pucch_an_rsc_count == ul_bwp->short_pucch_an_rsc_count);
        const int n_short = ul_bwp->ue_short_pucch_an_rsc_count;
        pick_subset(b->short_an_rsc, n_short, pool->short_start, ul_bwp->short_pucch_an_rsc_count,
                    rnd);
        // 2. The BWP's fixed last short resource.
        if (ul_bwp->fixed_last_short_an_rsc > 0 && n_short > 0)
            b->short_an_rsc[n_short - 1] = ul_bwp->fixed_last_short_an_rsc;

        // 3. Long set.
        if (ul_bwp->ue_long_pucch_an_rsc_count >= ul_bwp->long_pucch_an_rsc_count)
            TVK_ASSERT(ul_bwp->ue_long_pucch_an_rsc_count == ul_bwp->long_pucch_an_rsc_count);
        pick_subset(b->long_an_rsc, ul_bwp->ue_long_pucch_an_rsc_count, pool->long_start,
                    ul_bwp->long_pucch_an_rsc_count, rnd);

        // 4. Their PUCCH-ResourceId values 0 .. n - 1, so that the UE's
        // periodic resources take the ids after them.
        const int n = ul_bwp->ue_short_pucch_an_rsc_count + ul_bwp->ue_long_pucch_an_rsc_count;
        TVK_ASSERT(n <= 16);
        b->pucch_rsc_ids[0] |= (UINT64_C(1) << n) - 1;
    }
}

/* ---- PDCCH monitoring occasions ---- */

int64_t
nr_ansf_convert_slot(int from_mu, int64_t slot, int to_mu)
{
    return to_mu >= from_mu ? slot << (to_mu - from_mu) : slot >> (from_mu - to_mu);
}

int
nr_ue_ansf_ref_mu(const NrUeCtx *ue)
{
    const NrCell *pc = ue->cell;
    return pc->links.dl_mu_max > pc->mu ? pc->links.dl_mu_max : pc->mu;
}

NrAnOccasion *
nr_ue_ansf_add_pdcch_mo(int pdcch_mu, int64_t slot, NrUeCtx *ue, int64_t ul_slot)
{
    NrAnSlotFrame *f = nr_ue_ansf_of_slot(ue, ul_slot);
    const uint8_t s = (uint8_t)nr_ansf_convert_slot(pdcch_mu, slot, nr_ue_ansf_ref_mu(ue));
    for (int k = 0; k < f->pdcch_mon_count; k++)
        if (f->occ[k].slot == s)
            return &f->occ[k];
    if (f->pdcch_mon_count >= NR_ANSF_MAX_OCCASIONS)
        return nullptr;
    NrAnOccasion *o = &f->occ[f->pdcch_mon_count++];
    memset(o, 0, sizeof(*o));
    memset(o->dl_harq, 0xff, sizeof(o->dl_harq));
    o->slot = s;
    return o;
}
