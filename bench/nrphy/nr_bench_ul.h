// Shared set-up of the NR uplink receiver benchmarks: the receive stream and
// uplink demodulator of one carrier, a fixed pseudo-random sample pattern,
// and a slot end prepared on a grid of such samples (the PUCCH and SRS
// benchmarks drive the slot end without the stream).
#pragma once

#include "../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "libcutils/stack.h"
#include "libltephy/nr_dec.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"

#include <functional>
#include <stdint.h>
#include <stdlib.h>
#include <vector>

namespace nr_bench
{

/// Fills @p n values with a fixed pseudo-random pattern of amplitude up to 1
/// (a linear congruential generator started from @p seed).
/// @return the generator's state, to continue the pattern in another buffer
inline uint32_t
ul_noise_fill(CFloat *v, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = {(float)(int16_t)(seed >> 16) / 32768.0f, (float)(int16_t)seed / 32768.0f};
    }
    return seed;
}

/// The receive stream (@p rate_mult × 1.92 MHz) and the uplink demodulator
/// of an @p n_rb carrier at numerology @p mu with @p n_ant antennas;
/// @p more completes the demodulator's configuration (event callback,
/// PRACH, pool). The process stops when either cannot be made.
struct UlReceiver {
    LteInput *in = nullptr;
    NrDemod *d = nullptr;
    bool on_grid = false; ///< the demodulator reads a grid of the caller's

    void open(int rate_mult, int mu, int n_ant, int n_rb,
              const std::function<void(NrDemodConfig &)> &more = {})
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = rate_mult * 1920000;
        ic.rate_mult = rate_mult;
        ic.mu = mu;
        ic.n_ant = n_ant;
        in = lte_input_init1(&ic);
        NrDemodConfig cfg;
        nr_demod_config_init(&cfg);
        cfg.is_uplink = 1;
        cfg.n_ant = n_ant;
        cfg.mu = mu;
        cfg.n_rb = n_rb;
        cfg.input = in;
        if (more)
            more(cfg);
        d = nr_demod_init(&cfg);
        if (!in || !d)
            abort();
    }

    /// Readies a slot end on @p grid (14 symbols of @p n_ant × 12 @p n_rb
    /// subcarriers, filled from @p seed): frame 1, subframe 3, slot 1, every
    /// symbol present, no rotation.
    void slot_end_on_grid(std::vector<CFloat> &grid, int n_ant, int n_rb, uint32_t seed)
    {
        const int n_sc = 12 * n_rb;
        grid.resize((size_t)14 * n_ant * n_sc);
        ul_noise_fill(grid.data(), grid.size(), seed);
        nr_demod_set_pos(d, 1, 3, 1);
        d->grid = grid.data();
        on_grid = true;
        d->ant_stride = n_sc;
        d->missing_mask = 0;
        for (int l = 0; l < 14; l++)
            d->rot[l] = CFloat{1.0f, 0.0f};
    }

    /// Stops the stream, drains the slot in progress and frees both
    /// (again: nothing).
    void close()
    {
        if (!d)
            return;
        if (on_grid)
            d->grid = nullptr;
        lte_input_stop(in);
        NrDemodDrain dr;
        nr_demod_end_slot(d, &dr);
        nr_demod_end(d);
        lte_input_end(in);
        d = nullptr;
        in = nullptr;
    }

    ~UlReceiver()
    {
        close();
    }
};

} // namespace nr_bench
