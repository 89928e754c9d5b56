// The NR cell's owner of its demodulator, on the receive thread: each slot
// announcement takes the slot's reception work from the UL reception ring
// (prepared two slots ahead by the slot start) and the slot's PRACH
// occasions, and every record the demodulator produces (the announcement,
// the PUSCH, PUCCH, SRS and PRACH result lists) goes to the engine queue as
// one NR event of the cell, where nr_handle_rx_event() takes it.
#include "nr_cell/nr_cell_priv.h"

#include "enb/engine/engine.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "libcutils/alloc.h"
#include "libcutils/msg_list.h"
#include "libltephy/nr_dec.h"

#include <limits.h>

namespace
{

// A record whose slot has passed unreceived: its lists go to the main
// thread as result events with nothing received, where they are handled and
// freed like any other (its PUSCHs are links to UE state).
void
return_unreceived(NrCell *cell, NrUlRxSlot *r)
{
    for (int i = 0; i < r->n_pusch; i++)
        r->pusch[i].not_received = 1;
    for (int i = 0; i < r->n_pucch; i++)
        r->pucch[i].not_received = 1;
    for (int i = 0; i < r->n_srs; i++)
        r->srs[i].not_received = 1;
    const struct {
        int kind;
        void *list;
        int count;
    } lists[3] = {{NR_DEMOD_EV_PUSCH, r->pusch, r->n_pusch},
                  {NR_DEMOD_EV_PUCCH, r->pucch, r->n_pucch},
                  {NR_DEMOD_EV_SRS, r->srs, r->n_srs}};
    for (const auto &l : lists) {
        if (l.count <= 0) {
            tvk_free(l.list);
            continue;
        }
        EnbRxPayload p = {};
        p.sub_kind = l.kind;
        p.ptr = l.list;
        p.count = l.count;
        EnbEvent *e = cell_job_new(cell, ENB_EVENT_NR);
        if (!e) {
            nr_ul_rx_free_list(&p);
            continue;
        }
        e->payload.rx = p;
        lte_deadline_queue_push(&cell->cell_common.enb->queue, &e->item);
    }
}

// Hands the work of the announced UL slot @p b to the demodulator: the ring
// record the slot start published for it (the records of the first two
// slots announced belong to no slot), its lists passed on and the record
// released empty. Once the slot start prepares slots, it stays two slots
// ahead: the record is waited for without limit; before, there may be none.
// A record of a slot that has passed (the receive side ran ahead before the
// first preparation) is returned unreceived and the next one looked at; a
// record of a later slot stays for it. A closed ring (the base station
// stops): no work.
void
start_slot_work(NrCell *cell, int64_t b)
{
    DsuRing *ring = cell->demod_ring;
    if (!ring)
        return;
    const int64_t wrap = nr_cell_ul_wrap(cell);
    for (;;) {
        int idx = 0;
        const int wait = __atomic_load_n(&cell->ul_rx_started, __ATOMIC_ACQUIRE) ? INT_MAX : 0;
        if (dsu_ring_read_wait(ring, &idx, wait) <= 0)
            return;
        NrUlRxSlot *r = &cell->ul_rx_slots[idx];
        const int64_t d = r->slot < 0 ? 0 : nr_slot_diff(r->slot, b, wrap);
        if (d > 0)
            return;
        if (d == 0) {
            if (r->n_pusch > 0)
                nr_demod_psch_start(cell->demod, r->pusch, r->n_pusch);
            else
                tvk_free(r->pusch);
            if (r->n_pucch > 0)
                nr_demod_pucch_start(cell->demod, r->pucch, r->n_pucch);
            else
                tvk_free(r->pucch);
            if (r->n_srs > 0)
                nr_demod_srs_start(cell->demod, r->srs, r->n_srs);
            else
                tvk_free(r->srs);
        } else {
            return_unreceived(cell, r);
        }
        // The lists now belong to the demodulator, or to their events.
        r->pusch = nullptr;
        r->pucch = nullptr;
        r->srs = nullptr;
        r->n_pusch = r->pusch_cap = r->n_pucch = r->pucch_cap = r->n_srs = r->srs_cap = 0;
        dsu_ring_read_done(ring, 1);
        if (d == 0)
            return;
    }
}

} // namespace

void
nr_ul_slot_start(void *owner, NrDemodEvent *ev)
{
    NrCell *cell = static_cast<NrCell *>(owner);
    switch (ev->kind) {
    case NR_DEMOD_EV_SLOT: {
        // Runs on the receive stream's thread: the only writer of the tick.
        __atomic_store_n(&cell->rx_pos_latest, ev->slot.pos, __ATOMIC_RELEASE);
        EnbEvent *e = cell_job_new(cell, ENB_EVENT_NR);
        __atomic_add_fetch(&cell->tick, cell->tick_step, __ATOMIC_RELAXED);
        const int64_t b = (int64_t)ev->slot.frame * (10 << cell->ul_mu) + ev->slot.slot;
        // Split 7.2 ports request their uplink slots from the port's own
        // slot tick (rf_port_s72): the PRACH occasions are those of the
        // slot announced.
        const int a = 0;
        if (cell->demod) {
            start_slot_work(cell, b);
            if (cell->prach_config_count > 0) {
                const int64_t wrap = nr_cell_ul_wrap(cell);
                NrPrachOccasion *occ = nullptr;
                const int n = nr_ul_prach_occasions(cell, (b + a) % wrap, &occ);
                if (n > 0)
                    nr_demod_prach_start(cell->demod, occ, n, a);
                else
                    tvk_free(occ);
            }
        }
        if (!e)
            return;
        e->payload.rx.sub_kind = NR_DEMOD_EV_SLOT;
        e->payload.rx.sfn = ev->slot.frame;
        e->payload.rx.sf = ev->slot.slot;
        e->payload.rx.pos = ev->slot.pos;
        e->payload.rx.count = ev->slot.slot_flag;
        lte_deadline_queue_push(&cell->cell_common.enb->queue, &e->item);
        break;
    }
    case NR_DEMOD_EV_PUSCH:
    case NR_DEMOD_EV_PUCCH:
    case NR_DEMOD_EV_SRS:
    case NR_DEMOD_EV_PRACH: {
        EnbRxPayload p = {};
        p.sub_kind = ev->kind;
        p.ptr = ev->list.list;
        p.count = ev->list.count;
        EnbEvent *e = cell_job_new(cell, ENB_EVENT_NR);
        if (!e) {
            // Out of memory: the lists are freed unread (a PUSCH's link to
            // its HARQ process stays with the UE until the UE goes).
            nr_ul_rx_free_list(&p);
            return;
        }
        e->payload.rx = p;
        lte_deadline_queue_push(&cell->cell_common.enb->queue, &e->item);
        break;
    }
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
nr_cell_handle_drain(NrCell *cell, NrDemodDrain *d)
{
    // The slot in flight is handled as a discarded one: its result lists
    // are freed through their handlers, its PRACH occasions unread.
    EnbRxPayload p = {};
    p.sub_kind = NR_DEMOD_EV_PUSCH;
    p.ptr = d->psch;
    p.count = d->psch_count;
    nr_handle_rx_event(cell, &p, 1);
    p.sub_kind = NR_DEMOD_EV_PUCCH;
    p.ptr = d->pucch;
    p.count = d->pucch_count;
    nr_handle_rx_event(cell, &p, 1);
    p.sub_kind = NR_DEMOD_EV_SRS;
    p.ptr = d->srs;
    p.count = d->srs_count;
    nr_handle_rx_event(cell, &p, 1);
    p.sub_kind = NR_DEMOD_EV_PRACH;
    p.ptr = d->prach;
    p.count = d->prach_count;
    nr_handle_rx_event(cell, &p, 1);
    d->psch = nullptr;
    d->pucch = nullptr;
    d->srs = nullptr;
    d->prach = nullptr;
}
