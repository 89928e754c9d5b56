// Engine events: the records the physical layer posts for each completed
// uplink subframe and for PRACH results, their handler on the main thread,
// the TTI barrier that runs one processing pass per engine phase, and the
// random-access results that create the UEs.
#include "enb/engine/engine.h"

#include "common/cevent.h"
#include "common/hook/hook_host.h"
#include "common/log.h"
#include "common/pcap.h"
#include "common/timer.h"
#include "enb/lte_cell/cell_phy.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/ref_pool.h"
#include "network/network.h"

#include <math.h>
#include <string.h>
#include <time.h>

/* ---- Uplink work-list ring ---- */

LteUlRing *
lte_ul_ring_new(void)
{
    LteUlRing *r = static_cast<LteUlRing *>(tvk_mallocz(sizeof(LteUlRing)));
    if (!r)
        return nullptr;
    r->ring = dsu_ring_new(LTE_UL_RING_SLOTS);
    r->events = enb_event_pool_new();
    if (!r->ring || !r->events) {
        dsu_ring_free(r->ring);
        enb_event_pool_free(r->events);
        tvk_free(r);
        return nullptr;
    }
    return r;
}

void
lte_ul_ring_free(LteUlRing *r)
{
    if (!r)
        return;
    dsu_ring_close(r->ring);
    dsu_ring_free(r->ring);
    enb_event_pool_free(r->events);
    tvk_free(r);
}

int
lte_ul_ring_put(LteUlRing *r, LteUlSubframeData *sd)
{
    int idx = 0;
    if (dsu_ring_write_avail(r->ring, &idx, 0) <= 0) {
        r->overruns++;
        return -1;
    }
    r->slot[idx] = sd;
    const ptrdiff_t w = sd - r->work;
    if (w >= 0 && w < LTE_UL_WORK_LISTS)
        __atomic_store_n(&r->in_flight[w], 1, __ATOMIC_RELAXED);
    dsu_ring_write_done(r->ring, 1);
    return 0;
}

void
lte_ul_ring_passed_back(LteUlRing *r, LteUlSubframeData *sd)
{
    const ptrdiff_t w = sd - r->work;
    if (w >= 0 && w < LTE_UL_WORK_LISTS)
        __atomic_store_n(&r->in_flight[w], 0, __ATOMIC_RELEASE);
}

/* ---- Events ---- */

struct EnbEventPool {
    TvkFreeStack free; ///< records back from the handler (any thread)
    TvkPoolLife life;  ///< records out, closing mark
    int64_t made;      ///< records asked from the heap (owner thread)
};

EnbEventPool *
enb_event_pool_new(void)
{
    return tvk_new<EnbEventPool>();
}

void
enb_event_pool_free(EnbEventPool *p)
{
    if (!p)
        return;
    tvk_free_stack_drain(&p->free, tvk_free);
    if (tvk_pool_life_close(&p->life))
        tvk_free(p);
}

int64_t
enb_event_pool_made(const EnbEventPool *p)
{
    return p ? p->made : 0;
}

void
enb_event_free(EnbEvent *ev)
{
    if (!ev)
        return;
    EnbEventPool *p = ev->pool;
    if (!p) {
        tvk_free(ev);
        return;
    }
    if (tvk_pool_life_back(&p->life, &p->free, ev, tvk_free))
        tvk_free(p);
}

static void
enb_event_item_free(DeadlineItem *item)
{
    EnbEvent *ev = container_of(item, EnbEvent, item);
    ev->discard(ev);
}

// Fills a zero-filled event of @p kind for @p cell.
static void
event_init(EnbEvent *ev, void *cell, int kind)
{
    CellCommon *cc = static_cast<CellCommon *>(cell);
    // Every cell kind keeps its tick in its own record.
    int64_t tick = 0;
    if (cc->type == CELL_TYPE_LTE)
        tick = __atomic_load_n(&reinterpret_cast<LteCell *>(cc)->clk.tick, __ATOMIC_RELAXED);
    else if (cc->type == CELL_TYPE_NR)
        tick = nr_cell_get_tick(reinterpret_cast<NrCell *>(cc));
    else if (cc->type == CELL_TYPE_NBIOT)
        tick = __atomic_load_n(&reinterpret_cast<NbCell *>(cc)->tick, __ATOMIC_RELAXED);
    ev->item.deadline = tick;
    ev->item.run = enb_rx_event_cb;
    ev->item.free = enb_event_item_free;
    ev->discard = enb_event_discard;
    ev->cell = cell;
    ev->kind = kind;
}

EnbEvent *
cell_job_new(void *cell, int kind)
{
    EnbEvent *ev = static_cast<EnbEvent *>(tvk_mallocz(sizeof(EnbEvent)));
    if (ev)
        event_init(ev, cell, kind);
    return ev;
}

EnbEvent *
enb_event_pool_take(EnbEventPool *p, void *cell, int kind)
{
    EnbEvent *ev = p ? static_cast<EnbEvent *>(tvk_free_stack_pop(&p->free)) : nullptr;
    if (ev) {
        memset(ev, 0, sizeof(*ev));
    } else {
        ev = static_cast<EnbEvent *>(tvk_mallocz(sizeof(EnbEvent)));
        if (!ev)
            return nullptr;
        if (p)
            p->made++;
    }
    event_init(ev, cell, kind);
    if (p) {
        ev->pool = p;
        tvk_pool_life_out(&p->life);
    }
    return ev;
}

void
enb_event_discard(EnbEvent *ev)
{
    switch (ev->kind) {
    case ENB_EVENT_LTE:
        if (ev->payload.rx.sub_kind == ENB_RX_PRACH && ev->payload.rx.ptr)
            lte_ul_demod_free_result(static_cast<PrachResult *>(ev->payload.rx.ptr));
        break;
    case ENB_EVENT_NR_SYNC: {
        void *p;
        memcpy(&p, ev->payload.raw, sizeof(p));
        tvk_free(p);
        break;
    }
    case ENB_EVENT_NR:
        // Result lists are still handled, PRACH detections and slot
        // information are not.
        nr_handle_rx_event(static_cast<NrCell *>(ev->cell), &ev->payload.rx, 1);
        break;
    default:
        // NB-IoT payloads own nothing.
        break;
    }
    enb_event_free(ev);
}

enum {
    /// How long the demodulator's callback waits for the next work list: the
    /// main thread prepares it while handling the previous completion, so a
    /// late main thread gets a subframe's grace before the completion is
    /// dropped.
    ENB_UL_LIST_WAIT_MS = 1,
};

// The demodulator's callback, on an uplink pool thread.
void
lte_ul_demod_subframe_cb(void *arg, const LteUlDemodEvent *dev)
{
    LteCell *cell = static_cast<LteCell *>(arg);
    CellCommon *cc = &cell->cell_common;
    EnbCtx *enb = cc->enb;
    if (dev->kind == LTE_UL_DEMOD_EV_PRACH) {
        EnbEvent *ev = cell_job_new(cell, ENB_EVENT_LTE);
        if (!ev) {
            lte_ul_demod_free_result(dev->prach);
            return;
        }
        ev->payload.rx.sub_kind = ENB_RX_PRACH;
        ev->payload.rx.sfn = dev->n_f;
        ev->payload.rx.sf = dev->n_sf;
        ev->payload.rx.ptr = dev->prach;
        ev->payload.rx.count = dev->n_prach;
        lte_deadline_queue_push(&enb->queue, &ev->item);
        return;
    }
    if (dev->kind != LTE_UL_DEMOD_EV_SUBFRAME)
        return;
    LteUlRing *r = cc->ul_ring;
    const int64_t tick = __atomic_load_n(&cell->clk.tick, __ATOMIC_RELAXED);
    // The list the demodulator has just filled, and the one of the next
    // subframe: none ready means the main thread is behind; the subframe
    // then goes without one and this completion is not announced (the list
    // it carried is not read back either).
    LteUlSubframeData *done = nullptr;
    int taken = 0;
    if (r) {
        done = r->current;
        r->current = nullptr;
        if (done)
            lte_ul_ring_passed_back(r, done);
        int idx = 0;
        if (cell->ul_demod && dsu_ring_read_wait(r->ring, &idx, ENB_UL_LIST_WAIT_MS) > 0) {
            r->current = r->slot[idx];
            lte_ul_demod_subframe_start(cell->ul_demod, r->current);
            dsu_ring_read_done(r->ring, 1);
            taken = 1;
        }
    }
    if (!taken) {
        // The cell's clock stays: the next completion takes this one's
        // place in the barrier (had it advanced, every later event would
        // lie a phase ahead of the engine and never fall due).
        if (r)
            __atomic_add_fetch(&r->dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    // The completion's record comes from the ring's pool: this callback
    // runs for one subframe after the other, the pool's one taker.
    EnbEvent *ev = enb_event_pool_take(r->events, cell, ENB_EVENT_LTE);
    if (ev) {
        ev->payload.rx.sub_kind = ENB_RX_SUBFRAME_DONE;
        ev->payload.rx.sfn = dev->n_f;
        ev->payload.rx.sf = dev->n_sf;
        ev->payload.rx.ptr = done;
    }
    __atomic_store_n(&cell->clk.tick, tick + 8, __ATOMIC_RELAXED);
    if (ev)
        lte_deadline_queue_push(&enb->queue, &ev->item);
}

/* ---- Event handling and the barrier ---- */

enum {
    LOG_CHANNEL_SLOT = 25, ///< the physical-layer log's "SLOT" channel
};

static void
enb_log_dropped(LteCell *cell)
{
    LteUlRing *r = cell->cell_common.ul_ring;
    if (!r)
        return;
    const int64_t d = __atomic_load_n(&r->dropped, __ATOMIC_RELAXED);
    if (d == r->dropped_logged)
        return;
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_WARN) {
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_WARN);
        lte_log_set_ids(log, -1, LOG_DIR_NONE, cell->cell_common.cell_id);
        lte_log_set_phy_ids(log, cell->cell_common.cell_id, -1, -1, LOG_CHANNEL_SLOT);
        lte_log_printf(log,
                       "uplink subframe completions dropped: %ld (no uplink work list ready)\n",
                       (long)(d - r->dropped_logged));
        lte_log_stop(log);
    }
    r->dropped_logged = d;
}

int
enb_rx_event_cb(DeadlineItem *item, LteDeadlineQueue *)
{
    EnbEvent *ev = container_of(item, EnbEvent, item);
    CellCommon *cc = static_cast<CellCommon *>(ev->cell);
    const EnbRxPayload *p = &ev->payload.rx;
    switch (ev->kind) {
    case ENB_EVENT_LTE: {
        LteCell *cell = reinterpret_cast<LteCell *>(cc);
        if (p->sub_kind == ENB_RX_SUBFRAME_DONE) {
            cell->clk.rx_sfn = p->sfn;
            cell->clk.rx_sf = p->sf;
            cell->clk.rx_work = p->ptr;
            enb_log_dropped(cell);
            enb_tti_barrier(cc->enb);
        } else if (p->sub_kind == ENB_RX_PRACH) {
            PrachResult *res = static_cast<PrachResult *>(p->ptr);
            if (res)
                enb_prach_process(cell, p->sfn, p->sf, res, p->count);
            lte_ul_demod_free_result(res);
        }
        break;
    }
    case ENB_EVENT_NB:
        if (p->sub_kind == ENB_RX_SUBFRAME_DONE) {
            NbCell *nb = reinterpret_cast<NbCell *>(cc);
            nb->rx_sfn = p->sfn;
            nb->rx_sf = p->sf;
            enb_tti_barrier(cc->enb);
        }
        break;
    case ENB_EVENT_NR:
        nr_handle_rx_event(reinterpret_cast<NrCell *>(cc), p, 0);
        if (p->sub_kind == NR_DEMOD_EV_SLOT)
            enb_tti_barrier(cc->enb);
        break;
    case ENB_EVENT_NR_SYNC: {
        // The cell's new transmission window against the donor's SSB.
        NrTxWindow *ptr;
        memcpy(&ptr, ev->payload.raw, sizeof(ptr));
        nr_cell_set_tx_window(reinterpret_cast<NrCell *>(cc), ptr);
        break;
    }
    default:
        break;
    }
    enb_event_free(ev);
    return DEADLINE_RUN_TAKEN;
}

int64_t
enb_wheel_clock_ms(const EnbCtx *enb)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 - enb->start_ms;
}

void
enb_tti_barrier(EnbCtx *enb)
{
    const int phase = (int)(enb->tick & (ENB_PHASES - 1));
    if (++enb->phase_count != enb->phase_events[phase])
        return;
    enb->phase_count = 0;
    enb_subframe_process(enb, phase);
    enb->tick += enb->step;
    lte_deadline_queue_set_time(&enb->queue, enb->tick);
    if (phase != 0) {
        enb->engine_state = ENB_STATE_PHASE;
        return;
    }
    lte_timer_wheel_run(&enb->wheel, enb_wheel_clock_ms(enb) + 1);
    // Subframes skipped to catch up with the radio count as passed.
    enb->tti += 1 + enb->tti_skipped;
    enb->tti_skipped = 0;
    enb->engine_state = ENB_STATE_NEW_TTI;
    if (enb->net && enb->poll_task.state)
        enb_network_tti(enb->net);
}

void
enb_engine_get_stats(EnbCtx *enb, EnbEngineStats *out)
{
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteUlRing *r = enb->lte_cells[i]->cell_common.ul_ring;
        if (r)
            out->dropped_events += __atomic_load_n(&r->dropped, __ATOMIC_RELAXED);
    }
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        out->dropped_events += __atomic_load_n(
                &list_entry(p, NbCell, cell_common.kind_link)->ul_ring_fail, __ATOMIC_RELAXED);
    out->ttis = enb->tti;
}

/* ---- PRACH results ---- */

enum {
    PRACH_PDCCH_ORDER_CF_GIVEN = 3, ///< `pdcch_order_prach` "cf_given"
    PRACH_PRB_COUNT = 6,            ///< RBs of a PRACH occasion
    LOG_CHANNEL_PRACH = 2,
    LOG_DIR_UL = 1,
};

// What happens to one preamble.
typedef struct PrachVerdict {
    int ignored;        ///< nothing more than the log
    LteUeCtx *holder;   ///< the dedicated preamble's UE that resumes
    const char *reason; ///< appended to the log line, or null
    int br_level;       ///< CE level of a BR preamble, -1 for a normal one
    int br_rep;         ///< repetition index within the preamble window
    int br_rnti_base;   ///< RA-RNTI before the frequency term
    int br_deadline;    ///< end of the response window
    int br_tti_end;     ///< last PRACH subframe of the preamble window
} PrachVerdict;

// A preamble on the BR PRACH (TS 36.211 5.7.1, TS 36.321 5.1.4): its CE
// level from the preamble ranges, its repetition window over the PRACH
// occasions, and the RA-RNTI of the window's first subframe. A repetition
// of a preamble already seen in its window is ignored.
static void
prach_classify_br(LteCell *cell, const PrachDetection *d, int tti, PrachVerdict *v)
{
    const LteCellBr *b = &cell->br;
    int lv = -1;
    for (int l = 0; l < b->n_ce_levels && l < 2; l++)
        if (d->preamble >= b->ce[l].first_preamble && d->preamble <= b->ce[l].last_preamble)
            lv = l;
    if (lv < 0) {
        v->ignored = 1;
        return;
    }
    const LteBrCeLevel *ce = &b->ce[lv];
    LteBrPrachWindow *w = &cell->br_prach_win[lv];
    v->br_level = lv;
    const int resp = ce->ra_resp_window > 0 ? ce->ra_resp_window : cell_ra_response_window(cell);
    const int per20 = cell->prach_occ_count;
    const int idx = cell->prach_occasion[tti % 20];
    const int r = ce->prach_n_rep > 0 ? ce->prach_n_rep : 1;
    int p = ce->prach_start_period;
    const int offset = p ? r : 0;
    if (!p)
        p = r;
    if (per20 > 0 && idx != 255) {
        const int n = (tti / 20) * per20 + idx;
        const int q = n - offset;
        const int ws = offset + p * (q >= 0 ? q / p : -((-q + p - 1) / p));
        if (n >= ws && n <= ws + r - 1) {
            if (ws != w->start) {
                // Occasion k starts at the subframe of occasion k mod per20
                // of its 20-subframe window.
                auto occ_tti = [&](int k) {
                    return ((k / per20) * 20 + cell->prach_occ_start[2 * (k % per20)]) % 10240;
                };
                const int first = occ_tti(ws);
                const int dur = cell->prach_duration > 0 ? cell->prach_duration : 1;
                w->start = ws;
                w->seen = 0;
                w->tti_end = (occ_tti(ws + r - 1) + dur - 1) % 10240;
                w->deadline = (w->tti_end + 2 + resp) % 10240;
                w->ra_rnti_base = 1 + first % 10 + 60 * ((first / 10) % 40);
            }
            const uint64_t bit = UINT64_C(1) << (d->preamble & 63);
            if (w->seen & bit) {
                v->ignored = 1;
            } else {
                w->seen |= bit;
            }
            v->br_rep = n - ws;
            v->br_rnti_base = w->ra_rnti_base;
            v->br_deadline = w->deadline;
            v->br_tti_end = w->tti_end;
            return;
        }
    }
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
        lte_cell_log(cell, -1, tti, 1, -1, 2,
                     "BR PRACH for CE level %d not expected in this TTI (n_RA_sf = %d)\n", lv,
                     per20);
        lte_log_stop(log);
    }
    v->br_rnti_base = 1 + tti % 10 + 60 * ((tti / 10) % 40);
    v->br_deadline = (tti + 2 + resp) % 10240;
    v->br_tti_end = tti;
}

static void
prach_classify(LteCell *cell, const PrachDetection *d, int tti, bool br_group, PrachVerdict *v)
{
    memset(v, 0, sizeof(*v));
    v->br_level = -1;
    int slot = -1;
    LteUeCtx *holder = cell->ra_preambles ? ra_preamble_find_ue(cell->ra_preambles, d->preamble,
                                                                &slot)
                                          : nullptr;
    const int dedicated = slot >= 0;
    // Carrier sense has switched the cell off: contention-based access waits.
    if (cell->csc.enabled && cell->csc.cutoff && !dedicated) {
        v->ignored = 1;
        return;
    }
    if (br_group) {
        prach_classify_br(cell, d, tti, v);
        return;
    }
    if (cell->br_only) {
        v->ignored = 1;
        return;
    }
    if (!dedicated)
        return;
    if ((!cell->meas.ho_cfra && cell->pdcch_order_prach != PRACH_PDCCH_ORDER_CF_GIVEN) ||
        !holder) {
        v->ignored = 1;
        return;
    }
    if (holder->c.state == UE_STATE_STOPPED && holder->ra_preamble == d->preamble) {
        ue_mac_log(&holder->c, LOG_LEVEL_INFO, &cell->cell_common,
                   "Contention free preamble %d: Resuming ue_id=0x%04x\n", d->preamble,
                   holder->c.enb_ue_id);
        v->holder = holder;
        return;
    }
    // The holder has moved on: its preamble, and the slot of the detected
    // one, go back to the pool.
    ra_preamble_free(holder, cell->ra_preambles);
    if (cell->ra_preambles->ue[slot] == holder)
        cell->ra_preambles->ue[slot] = nullptr;
    enb_set_ue_state(&holder->c, UE_STATE_STOPPED);
    v->ignored = 1;
}

static void
prach_log(LteCell *cell, const PrachResult *g, const PrachDetection *d, int tti, int rep,
          const char *reason)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_INFO)
        return;
    const int cell_id = cell->cell_common.cell_id;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
    lte_log_set_ids(log, -1, LOG_DIR_UL, cell_id);
    lte_log_set_phy_ids(log, cell_id, -1, tti, LOG_CHANNEL_PRACH);
    lte_log_printf(log, "sequence_index=%d ta=%d prb=%d:%d", d->preamble, d->ta, g->first_prb,
                   PRACH_PRB_COUNT);
    if (d->freq_valid)
        lte_log_printf(log, " freq_shift=%0.1f", d->freq_offset);
    lte_log_printf(log, " snr=%0.1f p=%0.1f", d->peak_to_mean,
                   d->power + cell->cell_common.rx_epre_offset);
    if (g->freq_index)
        lte_log_printf(log, " f_id=%d", g->freq_index);
    if (g->config_index)
        lte_log_printf(log, " cfg_id=%d", g->config_index);
    if (rep)
        lte_log_printf(log, " rep=%d", rep);
    if (reason)
        lte_log_printf(log, "%s", reason);
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

static void
prach_hook(LteCell *cell, const PrachResult *g, const PrachDetection *d, int sfn, int sf)
{
    TvkHookCtx *ctx = cell->cell_common.enb->data_hook;
    if (!ctx || !ctx->observe)
        return;
    TvkHookPoint pt;
    hook_point_init(&pt, TVK_HOOK_LTE_PRACH, nullptr, 0, -1);
    pt.info[0] = d->preamble;
    pt.info[1] = g->config_index;
    const uint16_t sfn16 = (uint16_t)sfn;
    memcpy(&pt.info[2], &sfn16, 2);
    pt.info[4] = (uint8_t)sf;
    const uint16_t id = cell->cell_common.cell_id;
    memcpy(&pt.info[6], &id, 2);
    ctx->observe(ctx, &pt);
}

static void
prach_pcap(LteCell *cell, const LteUeCtx *ue, int sfn, int sf, int preamble)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!enb->pcap.writer)
        return;
    MacPcapInfo info = {};
    // The engine's TTI count when the base station takes its time from the
    // radio, else the wall clock.
    if (enb->internal_time_ref == 1) {
        info.sec = (uint32_t)(enb->tti / 1000);
        info.usec = (uint32_t)(enb->tti % 1000) * 1000;
    } else {
        get_time_sec_usec(&info.sec, &info.usec);
    }
    info.radio_type = cell->is_tdd ? 1 : 0;
    info.direction = 0;
    info.kind = 1;
    info.rnti_type = 2;
    info.rnti = ue->c.rnti;
    info.ue_id = (uint16_t)ue->c.enb_ue_id;
    info.sfn = (uint16_t)sfn;
    info.subframe = (uint8_t)sf;
    info.p[0] = (uint8_t)preamble;
    info.p[1] = 1;
    lte_pcap_write_mac(enb->pcap.writer, &info, nullptr, 0);
}

// Creates (or resumes) the UE of an accepted preamble.
static void
prach_new_ue(LteCell *cell, const PrachResult *g, const PrachDetection *d, LteUeCtx *holder,
             int sfn, int sf, int n_ue, int extra_delay, const PrachVerdict *v)
{
    const int tti = sfn * 10 + sf;
    const int deadline = (tti + 2 + cell_ra_response_window(cell) + extra_delay) % 10240;
    for (int k = 0; k < n_ue; k++) {
        LteUeCtx *ue = k == 0 && holder ? holder : ue_alloc(cell, -1);
        if (!ue)
            return;
        if (v->br_level >= 0) {
            // A BR UE: answered on its CE level's MPDCCH once the last
            // repetition of its preamble window has passed.
            set_br_ue(ue, v->br_level);
            ue->ra_rnti = (uint16_t)(v->br_rnti_base + 10 * g->freq_index);
            ue->ra_deadline = v->br_deadline;
            ue->ra_tti = v->br_tti_end;
            ue->ra_rapid = d->preamble;
            ue->ra_ta = d->ta;
            ue->ra_ul_grant = 0;
            ue->ra_cycle = 0;
            if (list_empty(&ue->ra_link))
                list_add_tail(&ue->ra_link, &cell->br_ra_list);
            enb_set_ue_state(&ue->c, UE_STATE_RA);
            prach_pcap(cell, ue, sfn, sf, d->preamble);
            continue;
        }
        ue->ra_rnti = (uint16_t)(1 + sf + 10 * g->freq_index);
        ue->ra_deadline = deadline;
        ue->ra_tti = tti;
        ue->ra_rapid = cell->direct_to_cell ? (uint8_t)k : d->preamble;
        ue->ra_ta = d->ta;
        ue->ra_ul_grant = 0;
        ue->ra_cycle = 0;
        if (list_empty(&ue->ra_link))
            list_add_tail(&ue->ra_link, &cell->ra_list);
        enb_set_ue_state(&ue->c, UE_STATE_RA);
        prach_pcap(cell, ue, sfn, sf, d->preamble);
    }
}

void
enb_prach_process(LteCell *cell, int sfn, int sf, const PrachResult *groups, int count)
{
    const int tti = sfn * 10 + sf;
    // Direct-To-Cell: one preamble per occasion, the strongest
    // contention-based one.
    const PrachDetection *best = nullptr;
    if (cell->direct_to_cell) {
        const int limit = cell->ra_preambles && cell->ra_preambles->count
                                  ? cell->ra_preambles->first
                                  : cell->n_ra_preambles;
        for (int gi = 0; gi < count; gi++)
            for (int i = 0; i < groups[gi].n_det && i < 64; i++) {
                const PrachDetection *d = &groups[gi].det[i];
                if (d->preamble < limit && d->peak_to_mean > 0 &&
                    (!best || d->peak_to_mean > best->peak_to_mean))
                    best = d;
            }
    }
    for (int gi = 0; gi < count; gi++) {
        const PrachResult *g = &groups[gi];
        for (int i = 0; i < g->n_det && i < 64; i++) {
            const PrachDetection *d = &g->det[i];
            PrachVerdict v;
            prach_classify(cell, d, tti,
                           cell->br.enabled && cell->br_prach_cfg_id > 0 &&
                                   g->config_index == cell->br_prach_cfg_id,
                           &v);
            const char *reason = nullptr;
            int n_ue = 1;
            char dtc[64];
            if (!v.ignored && cell->direct_to_cell) {
                if (d != best) {
                    v.ignored = 1;
                    reason = " (DTC: ignored to keep single preamble detection per PRACH "
                             "occasion)";
                } else {
                    n_ue = cell->n_ra_preambles > 0 ? cell->n_ra_preambles : 1;
                    snprintf(dtc, sizeof(dtc), " (DTC: %d UEs to instantiate)", n_ue);
                    reason = dtc;
                }
            }
            // Test option: the next preambles are seen, offered to the
            // data hook, and go no further.
            int32_t *ignore = &cell->ueo.rach_ignore_count;
            if (!v.ignored && *ignore > 0 && !reason)
                reason = " (ignored due to rach_ignore_count)";
            cevent_inc(&cell->cell_common.counters, CEV_PRACH);
            cell->prach_events++;
            prach_log(cell, g, d, tti, v.br_level >= 0 ? v.br_rep : 0, reason);
            if (v.ignored)
                continue;
            prach_hook(cell, g, d, sfn, sf);
            if (lte_cell_ntn_prach(&cell->cell_common, tti, d->freq_valid, d->ta, d->preamble,
                                   d->freq_offset))
                continue;
            if (*ignore > 0) {
                (*ignore)--;
                continue;
            }
            prach_new_ue(cell, g, d, v.holder, sfn, sf, n_ue, 0, &v);
        }
    }
}
