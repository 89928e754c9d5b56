// The engine step the main loop repeats, the start of the RF ports and
// cells just before the main loop, their stop, and the persistent job that
// runs each RF port's receive handler.
#include "enb/engine/engine.h"

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "radio/lte_output.h"
#include "radio/trx.h"
#include "radio/trx_ops.h"

#include <math.h>

enum {
    ENB_PORT_JOB_PRIORITY = 0xC01,
    ENB_WAIT_PORT_JOBS = 10, ///< any positive wait: sleep until woken or the next millisecond
};

int
enb_run_once(EnbCtx *enb)
{
    if (enb->trx)
        trx_poll_events(enb->trx);
    if (__atomic_load_n(&enb->engine_state, __ATOMIC_ACQUIRE) == ENB_STATE_STOP)
        return ENB_STATE_STOP;
    __atomic_store_n(&enb->engine_state, ENB_STATE_IDLE, __ATOMIC_RELEASE);
    int wait = 0;
    if (enb->port_jobs) {
        wait = ENB_WAIT_PORT_JOBS;
    } else {
        for (int p = 0; p < enb->rf_port_count; p++) {
            RfPort *port = &enb->rf_ports[p];
            if (port->handler)
                port->handler(port);
        }
        if (enb->port_jobs)
            wait = ENB_WAIT_PORT_JOBS;
    }
    lte_deadline_queue_wait(&enb->queue, wait, nullptr);
    return __atomic_load_n(&enb->engine_state, __ATOMIC_ACQUIRE);
}

int64_t
enb_get_tti(const EnbCtx *enb)
{
    return enb->tti;
}

void
enb_rf_port_job(DsuJob *, void *opaque, int)
{
    RfPort *port = static_cast<RfPort *>(opaque);
    dsu_stack_update(nullptr, nullptr, &port->stop);
    if (port->handler)
        port->handler(port);
    if (!__atomic_load_n(&port->stop, __ATOMIC_ACQUIRE))
        dsu_job_retry();
}

// The uplink power limits a cell leaves unset follow from its power
// maxima and the active subcarriers of its transmit stream.
static void
cell_dpc_limits(LteCell *cell)
{
    if (!cell->dpc)
        return;
    RfPort *port = cell->cell_common.rf_port;
    int n = port && port->output ? lte_output_get_min_symbols(port->output) : 12;
    if (n < 12)
        n = 12;
    const float db = trx_fast_db((float)n);
    if (isnan(cell->dpc_pusch_epre_max))
        cell->dpc_pusch_epre_max = cell->dpc_pusch_p_max - db;
    if (isnan(cell->dpc_pucch_epre_max))
        cell->dpc_pucch_epre_max = cell->dpc_pucch_p_max - db;
}

void
enb_start_cells(EnbCtx *enb)
{
    const int write_len = enb->trx ? trx_get_write_len(enb->trx) & ~3 : 0;
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        // Transmit windows, in samples of the port, to the radio host: its
        // RX sample statistics measure inside them.
        RfPortTxWindows w;
        if (enb->trx && rf_port_tx_windows(port, &w) == 0)
            trx_set_rx_stats_windows(enb->trx, port->index, w.period, w.start[0],
                                     (uint32_t)w.len[0], w.start[1], w.len[1]);
        if (port->output) {
            lte_output_start(port->output);
            lte_output_set_max_write_len(port->output, write_len);
        }
        if (enb->port_jobs && port->handler && port->jobs_ready) {
            dsu_job_init(&port->port_job, enb_rf_port_job, port, ENB_PORT_JOB_PRIORITY);
            dsu_job_list_add1(&port->ul_jobs, &port->port_job, enb_rf_port_job, port,
                              ENB_PORT_JOB_PRIORITY);
        }
    }
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *cell = enb->lte_cells[i];
        cell_add_abs_rx_power(enb->trx, &cell->cell_common);
        cell_dpc_limits(cell);
    }
    for (ListHead *pos = enb->nb_cell_list.next; pos && pos != &enb->nb_cell_list; pos = pos->next)
        cell_add_abs_rx_power(enb->trx, list_entry(pos, CellCommon, kind_link));
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list;
         pos = pos->next)
        nr_cell_start(list_entry(pos, NrCell, cell_common.kind_link), enb->trx);
}

void
enb_stop_cells(EnbCtx *enb)
{
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
    for (int p = 0; p < enb->rf_port_count; p++) {
        __atomic_store_n(&enb->rf_ports[p].stop, 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // A port waiting for the others to start must see it too.
        if (enb->sync_init) {
            pthread_mutex_lock(&enb->start_mutex);
            pthread_cond_broadcast(&enb->start_cond);
            pthread_mutex_unlock(&enb->start_mutex);
        }
    }
    // An NR receive thread waiting for its next slot's work goes on without.
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list; pos = pos->next)
        nr_ul_rx_stop(list_entry(pos, NrCell, cell_common.kind_link));
}
