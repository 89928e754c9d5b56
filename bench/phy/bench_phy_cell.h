// The 20 MHz, two-port LTE cell the downlink benchmarks share (100 RBs,
// PCI 77, at 30.72 MHz): a worker pool, the transmit stream feeding the
// given write callback, and the downlink modulator on it.
#pragma once

#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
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
