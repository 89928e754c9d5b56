// The LTE cell set-up the PHY benchmarks share: the 20 MHz, two-port
// downlink cell (100 RBs, PCI 77, at 30.72 MHz) with a worker pool, the
// transmit stream feeding the given write callback and the downlink
// modulator on it; and the configurations of the uplink side.
#pragma once

#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/lte_ul_demod.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"

#include <cstdio>

struct BenchDlCell {
    DsuThreadPool *pool = nullptr;
    LteOutput *out = nullptr;
    LteDlMod *mod = nullptr;

    // threads 0: everything runs on the benchmark's thread.
    BenchDlCell(int threads, const char *name, LteOutputWriteFn *write, void *opaque = nullptr)
    {
        DsuThreadPoolParams p{};
        p.nb_threads = threads;
        snprintf(p.name, sizeof(p.name), "%s", name);
        pool = dsu_thread_pool_new(&p);
        LteOutputConfig oc{};
        oc.rate_mult = 16;
        oc.sample_rate = 16 * 1920000;
        oc.n_ant = 2;
        oc.n_subband = 1;
        oc.pool = pool;
        oc.write = write;
        oc.opaque = opaque;
        out = lte_output_init1(&oc);
        LteDlModConfig cfg;
        lte_dl_mod_config_init(&cfg);
        cfg.n_rb_dl = 100;
        cfg.n_antenna_pbch = 2;
        cfg.n_id_cell = 77;
        mod = out ? lte_dl_mod_init(out, &cfg) : nullptr;
    }
    ~BenchDlCell()
    {
        lte_dl_mod_end(mod);
        lte_output_end(out);
        dsu_thread_pool_free(pool);
    }
    BenchDlCell(const BenchDlCell &) = delete;
    BenchDlCell &operator=(const BenchDlCell &) = delete;
};

// The receive stream of @p n_ant antennas at @p rate_mult x 1.92 MHz and an
// uplink demodulator of @p n_rb_ul RBs with PRACH in subframe 1 of even
// frames; the caller sets what differs, then creates the stream and the
// demodulator.
inline void
bench_ul_configs(LteInputConfig *in_cfg, LteUlDemodConfig *cfg, int n_ant, int rate_mult,
                 int n_rb_ul)
{
    lte_input_stream_config_init(in_cfg);
    in_cfg->sample_rate = rate_mult * 1920000;
    in_cfg->rate_mult = rate_mult;
    in_cfg->n_ant = n_ant;
    lte_ul_demod_config_init(cfg);
    cfg->n_rb_ul = n_rb_ul;
    cfg->prach_common_count = 1;
    cfg->prach[0] = LtePrachEntry{0, 0, 0, 12, 4};
}
