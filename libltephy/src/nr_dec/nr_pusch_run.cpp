// PUSCH receive front end: the stage jobs of a prepared slot on the pool.
#include "nr_pusch_internal.h"

#include "libcutils/job.h"

// Fans the receive stages of a prepared PUSCH slot out over the pool. Each small job function
// casts the opaque pointer back to the slot's NrPuschRx, picks its work item by instance number
// and calls the matching nr_demod_psch routine. nr_pusch_rx_run calls the stages in the order a,
// b, c, IDFT, d, and a stage with nothing to do returns without using the pool.
static void
job_a(DsuJob *job, void *opaque, int)
{
    NrPuschRx *rx = static_cast<NrPuschRx *>(opaque);
    nr_demod_psch_chan_est(&rx->jobs[job->instance], rx);
}

static void
job_b(DsuJob *job, void *opaque, int)
{
    NrPuschRx *rx = static_cast<NrPuschRx *>(opaque);
    nr_demod_psch_ptrs_corr(&rx->jobs[job->instance], rx);
}

static void
job_c(DsuJob *job, void *opaque, int)
{
    NrPuschRx *rx = static_cast<NrPuschRx *>(opaque);
    // The mode belongs to the slot, so the jobs of one slot all take the same branch.
    if (rx->mu_mimo_mode)
        nr_demod_psch_mu_mimo(&rx->jobs[job->instance], rx);
    else
        nr_demod_psch_range_job(&rx->jobs[job->instance], rx);
}

static void
job_ifft(DsuJob *job, void *opaque, int)
{
    NrPuschRx *rx = static_cast<NrPuschRx *>(opaque);
    // Instances are relative to tp_first: with tp_first 2, instance 3 works on index 5.
    nr_demod_psch_ifft(rx, rx->tp_first + job->instance);
}

static void
job_d(DsuJob *job, void *opaque, int)
{
    NrPuschRx *rx = static_cast<NrPuschRx *>(opaque);
    nr_demod_psch_tp_demap(&rx->jobs[job->instance], rx);
}

void
nr_pusch_rx_stage_a(NrPuschRx *rx)
{
    if (rx->n_ps == 0 || rx->n_jobs == 0)
        return;
    dsu_parallel_for(rx->cfg.pool, rx->n_jobs, job_a, rx);
}

void
nr_pusch_rx_stage_b(NrPuschRx *rx)
{
    // The stage_b flag makes this stage optional, and the run then goes straight on to stage c.
    if (rx->n_ps == 0 || rx->n_jobs == 0 || !rx->stage_b)
        return;
    dsu_parallel_for(rx->cfg.pool, rx->n_jobs, job_b, rx);
}

void
nr_pusch_rx_stage_c(NrPuschRx *rx)
{
    if (rx->n_ps == 0 || rx->n_jobs == 0)
        return;
    dsu_parallel_for(rx->cfg.pool, rx->n_jobs, job_c, rx);
}

void
nr_pusch_rx_stage_idft(NrPuschRx *rx)
{
    // The range is inclusive at both ends, so tp_last below tp_first is how an empty one is
    // expressed.
    if (rx->n_ps == 0 || rx->n_jobs == 0 || rx->tp_last < rx->tp_first)
        return;
    // One job per index rather than per jobs[] entry: 2 to 5 gives 4 jobs.
    dsu_parallel_for(rx->cfg.pool, rx->tp_last - rx->tp_first + 1, job_ifft, rx);
}

void
nr_pusch_rx_stage_d(NrPuschRx *rx)
{
    if (rx->n_ps == 0 || rx->n_jobs == 0 || rx->tp_last < rx->tp_first)
        return;
    // Back to one job per jobs[] entry; the range above only decides whether the stage runs.
    dsu_parallel_for(rx->cfg.pool, rx->n_jobs, job_d, rx);
}

void
nr_pusch_rx_stage_cd(NrPuschRx *rx)
{
    nr_pusch_rx_stage_c(rx);
    nr_pusch_rx_stage_idft(rx);
    nr_pusch_rx_stage_d(rx);
}

void
nr_pusch_rx_run(NrPuschRx *rx)
{
    nr_pusch_rx_stage_a(rx);
    nr_pusch_rx_stage_b(rx);
    nr_pusch_rx_stage_cd(rx);
}
