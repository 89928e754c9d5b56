// Shared set-up of the PUSCH receiver benchmarks: worker pools, a noise grid,
// a one-codeword PUSCH record over one RB range and an empty slot record.
#pragma once

#include "libcutils/job.h"
#include "libltephy/nr_pusch_rx.h"

#include <random>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace nr_bench
{

/// A pool of @p workers threads, made once per count; null for one worker.
inline DsuThreadPool *
pusch_pool(int workers)
{
    static DsuThreadPool *pools[9] = {};
    if (workers <= 1 || workers > 8)
        return nullptr;
    if (!pools[workers]) {
        DsuThreadPoolParams pp;
        memset(&pp, 0, sizeof(pp));
        pp.nb_threads = workers;
        snprintf(pp.name, sizeof(pp.name), "bpsch%d", workers);
        pools[workers] = dsu_thread_pool_new(&pp);
    }
    return pools[workers];
}

/// 14 symbols of @p n_ant antennas of @p stride subcarriers of Gaussian noise.
inline void
pusch_noise_grid(std::vector<CFloat> &grid, int n_ant, int stride)
{
    grid.resize((size_t)14 * n_ant * stride);
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.7071f);
    for (auto &v : grid)
        v = CFloat{g(rng), g(rng)};
}

/// A 14-symbol PUSCH of @p layers layers on @p range (one range, single
/// DMRS with one additional position, ports 0 to 3), modulation @p mod.
inline void
pusch_desc_init(NrPuschDesc *d, const NrRbRange *range, int layers, int mod)
{
    memset(d, 0, sizeof(*d));
    d->rb_alloc = range;
    d->n_ranges = 1;
    d->n_prb = range->count;
    d->n_symb = 14;
    d->n_codeword = 1;
    d->n_layer = (uint8_t)layers;
    d->cw[0].mod = (uint8_t)mod;
    d->rnti = 0x1234;
    d->dmrs_add_pos = 1;
    d->dmrs_max_len = 1;
    d->n_cdm_groups_no_data = 2;
    static const uint8_t ports[4] = {0, 1, 2, 3};
    memcpy(d->dmrs_ports, ports, 4);
}

/// A slot record over @p grid without phase rotation.
inline void
pusch_slot_init(NrPuschRxSlot *slot, CFloat *grid, int stride)
{
    memset(slot, 0, sizeof(*slot));
    slot->grid = grid;
    slot->ant_stride = stride;
    for (auto &r : slot->rot)
        r = CFloat{1, 0};
}

} // namespace nr_bench
