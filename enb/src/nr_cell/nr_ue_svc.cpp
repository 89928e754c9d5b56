// Services of the NR cell on UE contexts (see the header).
#include "enb/nr_cell/nr_ue_svc.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

/* ---- BWP lookups ---- */

// The first UL BWP state of a carrier: the BWP of the UE's random access
// and its initial BWP.
static NrUeUlBwp *
first_ul_bwp(NrUeUlCarrier *ul)
{
    return ul->ul_bwp_count ? &ul->ul_bwps[0] : nullptr;
}

NrUeUlBwp *
nr_ue_get_ul_bwp_state(NrUeServCell *sc, NrUeCtx *ue)
{
    NrUeUlCarrier *ra_ul = ue->ul_on_sul && sc->sul.ul_bwp_count ? &sc->sul : &sc->ul;
    const int state = (int)ue->c.state;
    if (state == UE_STATE_RECV_MSG3)
        return first_ul_bwp(ra_ul);
    const NrUeDlBwp *dl = sc->cur_dl_bwp;
    NrUeUlCarrier *ul = sc->pusch_ul ? sc->pusch_ul : &sc->ul;
    if (!dl || !dl->dl_bwp || dl->dl_bwp->n_uss == 0)
        return first_ul_bwp(ul);
    if (state == UE_STATE_SEND_UECRI || state == UE_STATE_CONN_SETUP)
        return first_ul_bwp(ra_ul);
    return ul->cur_ul_bwp ? ul->cur_ul_bwp : first_ul_bwp(ul);
}

/* ---- PUCCH resources of a UE ---- */

// Symbols [start, start + len) of a slot.
static uint16_t
symb_mask(int start, int len)
{
    return (uint16_t)(((1u << len) - 1u) << start);
}

void
nr_pucch_rsc_release(NrCell *cell, NrPucchRsc *r)
{
    if (!r->allocated)
        return;
    const int period = r->period;
    TVK_ASSERT(period > 0);
    const int n_hops = r->hopping ? 2 : 1;
    const int n_prb = r->format == 2 || r->format == 3 ? r->n_prb : 1;
    const int muxed = r->mux_idx != NR_PUCCH_MUX_NONE;
    // The slots are those the allocator marked: every period from the
    // offset, skipping with a one-slot period the slots without PUCCH.
    for (int t = r->slot_offset; t < cell->pucch_alloc_period; t += period) {
        if (period == 1 && !cell->pucch_slot_flag[t])
            continue;
        for (int h = 0; h < n_hops; h++) {
            const int hs = h ? r->start_symb + r->n_symb / 2 : r->start_symb;
            const int hl = n_hops == 1 ? r->n_symb : h ? r->n_symb - r->n_symb / 2 : r->n_symb / 2;
            const uint16_t m = symb_mask(hs, hl);
            for (int p = 0; p < n_prb; p++) {
                NrPucchGridEntry *e = nr_pucch_grid_entry(cell, t, r->prb[h] + p);
                if (muxed) {
                    e->mux_mask[hs] &= (uint16_t) ~(1u << r->mux_idx);
                    if (e->mux_mask[hs])
                        continue;
                    e->hop_code[hs] = 0;
                }
                e->used &= (uint16_t)~m;
            }
        }
    }
    r->allocated = 0;
}

void
nr_pucch_rsc_free(NrCell *cell, NrUeUlBwp *b, NrUePucchRsc *r)
{
    TVK_ASSERT(r->id < NR_UE_PUCCH_RSC_IDS);
    b->pucch_rsc_ids[r->id >> 6] &= ~(UINT64_C(1) << (r->id & 63));
    nr_pucch_rsc_release(cell, &r->rsc);
    if (r->link.next)
        list_del(&r->link);
    tvk_free(r);
}

/* ---- Timers ---- */

static void
bwp_inactivity_nop(void *opaque, Timer *)
{
    nr_timer_cb_nop(opaque);
}

int
nr_ue_start_bwp_inactivity_timer(NrUeCtx *ue)
{
    const NrCell *cell = ue->cell;
    const int ms = nr_bwp_inactivity_timer_ms(cell->bwp_inactivity_timer);
    if (ms < 0 || ue->c.state != UE_STATE_CONNECTED)
        return 0;
    EnbCtx *enb = cell->cell_common.enb;
    Timer *t = &ue->bwp_inactivity_timer;
    if (!t->wheel)
        lte_timer_init(&enb->wheel, t, bwp_inactivity_nop, ue);
    lte_timer_start(t, t->wheel->tick + ms);
    return 1;
}
