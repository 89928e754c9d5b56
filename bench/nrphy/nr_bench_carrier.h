// A 30 kHz NR carrier for the modulator benchmarks: its own pool, an
// asynchronous transmit stream that drops the samples, and the modulator.
#pragma once

#include "libcutils/job.h"
#include "libltephy/nr_enc.h"
#include "libltephy/phy_lib.h"

#include <stdio.h>
#include <stdlib.h>

namespace nr_bench
{

inline void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

struct Carrier {
    DsuThreadPool *pool = nullptr;
    LteOutput *out = nullptr;
    NrMod *mod = nullptr;
    int width = 128 * 64 / 2; ///< samples of a symbol at the stream's rate
    /// @p n_ant modulator antennas on a stream of @p stream_ant; @p setup,
    /// when given, completes the modulator's settings.
    Carrier(const char *name, int threads, int n_rb, int n_ant, int stream_ant,
            void (*setup)(NrModConfig *) = nullptr)
    {
        phy_lib_init();
        DsuThreadPoolParams p{};
        p.nb_threads = threads;
        snprintf(p.name, sizeof(p.name), "%s", name);
        pool = dsu_thread_pool_new(&p);
        LteOutputConfig c{};
        c.rate_mult = 64;
        c.mu = 1;
        c.sample_rate = 64 * 1920000;
        c.n_ant = stream_ant;
        c.n_subband = 1;
        c.pool = pool;
        c.write = null_write;
        out = lte_output_create_async(&c);
        NrModConfig mc;
        nr_mod_config_init(&mc);
        mc.stream = out;
        mc.mu = 1;
        mc.ssb_mu = 1;
        mc.n_rb = n_rb;
        mc.n_ant = n_ant;
        if (setup)
            setup(&mc);
        mod = nr_mod_init(&mc);
        if (!pool || !out || !mod)
            abort();
    }
    ~Carrier()
    {
        nr_mod_end(mod);
        lte_output_end(out);
        dsu_thread_pool_free(pool);
    }
    Carrier(const Carrier &) = delete;
    Carrier &operator=(const Carrier &) = delete;
};

} // namespace nr_bench
