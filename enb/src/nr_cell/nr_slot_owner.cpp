// The NR cell's owner of its demodulator until the NR MAC's slot handler is
// installed: no uplink work is handed in, every slot event (kind 3) goes to
// the engine queue as the cell's NR slot event, so that the engine's TTI
// barrier advances with the cell, and the lists coming back are freed.
#include "nr_cell/nr_cell_priv.h"

#include "enb/engine/engine.h"
#include "enb/lte_cell/enb_ctx.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_ul_rx.h"

void
nr_cell_slot_event_cb(void *owner, NrDemodEvent *ev)
{
    NrCell *cell = static_cast<NrCell *>(owner);
    switch (ev->kind) {
    case NR_DEMOD_EV_SLOT: {
        // Runs on the receive stream's thread: the only writer of the tick.
        __atomic_store_n(&cell->rx_pos_latest, ev->slot.pos, __ATOMIC_RELEASE);
        EnbEvent *e = cell_job_new(cell, ENB_EVENT_NR);
        __atomic_add_fetch(&cell->tick, cell->tick_step, __ATOMIC_RELAXED);
        if (!e)
            return;
        e->payload.rx.sub_kind = NR_DEMOD_EV_SLOT;
        e->payload.rx.sfn = ev->slot.frame;
        e->payload.rx.sf = ev->slot.slot;
        e->payload.rx.pos = ev->slot.pos;
        lte_deadline_queue_push(&cell->cell_common.enb->queue, &e->item);
        break;
    }
    case NR_DEMOD_EV_PUSCH:
    case NR_DEMOD_EV_PUCCH:
    case NR_DEMOD_EV_SRS:
    case NR_DEMOD_EV_PRACH:
        tvk_free(ev->list.list);
        break;
    default:
        break;
    }
}

int64_t
nr_cell_get_tick(const NrCell *cell)
{
    return __atomic_load_n(&cell->tick, __ATOMIC_RELAXED);
}

void
nr_cell_slot_event(NrCell *cell, int frame, int slot, int64_t pos)
{
    cell->rx_frame = frame;
    cell->rx_slot = slot;
    cell->rx_pos = pos;
    cell->slot_events++;
}

void
nr_cell_handle_drain(NrCell *, NrDemodDrain *d)
{
    tvk_free(d->psch);
    tvk_free(d->pucch);
    tvk_free(d->srs);
    tvk_free(d->prach);
    d->psch = nullptr;
    d->pucch = nullptr;
    d->srs = nullptr;
    d->prach = nullptr;
}
