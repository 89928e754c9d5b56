// PDSCH encode-and-map of the LTE downlink modulator: one iteration is one
// downlink subframe of a 20 MHz, two-port cell (100 RBs, 3 control symbols)
// carrying one closed-loop spatial-multiplexing PDSCH over every RB with two
// codewords (64QAM or 256QAM), turbo coding included; on the benchmark's
// thread alone and on a pool of 4 workers.
#include "bench_phy_cell.h"

#include "libcutils/cutils.h"
#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tbs.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

namespace
{
void
sink(void *, const CFloat *const *, int, int64_t, int)
{
}

struct PdschCell : BenchDlCell {
    RbRange range = {0, 100};
    LtePdschEntry e{};
    void *tb[2] = {nullptr, nullptr};

    PdschCell(int threads, int mod_code, int tbs_index) : BenchDlCell(threads, "pdsch", sink)
    {
        e.rb_alloc[0] = RbAlloc{&range, 1, 100};
        e.n_codeword = 2;
        e.n_layer = 2;
        e.tx_mode = 3;
        e.rnti = 0x3a5c;
        e.n_pmi = 1;
        e.gain = 1.0f;
        int tbs = get_transport_block_size(100, tbs_index);
        for (int q = 0; q < 2; q++) {
            tb[q] = tvk_ref_alloc((size_t)tbs);
            uint8_t *d = static_cast<uint8_t *>(tvk_ref_data(tb[q]));
            for (int i = 0; i < tbs; i++)
                d[i] = (uint8_t)(i * 37 + q);
            e.cw[q].tb_len = tbs;
            e.cw[q].tb_buf = tb[q];
            e.cw[q].mod = mod_code;
        }
    }
    ~PdschCell()
    {
        tvk_ref_release(tb[0]);
        tvk_ref_release(tb[1]);
    }
    void subframe(int t)
    {
        LteDlSubframeDesc d{};
        d.frame = (uint16_t)((t / 10) % 1024);
        d.subframe = (uint8_t)(1 + t % 4); // no PBCH or synchronisation signals
        d.n_symb_cch = 3;
        d.n_pdsch = 1;
        d.pdsch = &e;
        lte_dl_mod_subframe(mod, &d);
    }
};

// arg 0: worker threads (0 = the benchmark's thread); arg 1: 64 or 256 (QAM).
void
pdsch_subframe(benchmark::State &state)
{
    int threads = (int)state.range(0);
    bool q256 = state.range(1) == 256;
    // I_TBS 21 / 26 of 100 PRBs per codeword: about 0.75 of the coded bits.
    PdschCell c(threads, q256 ? LTE_MOD_256QAM : LTE_MOD_64QAM, q256 ? 26 : 21);
    if (!c.mod) {
        state.SkipWithError("modulator refused");
        return;
    }
    int t = 0;
    for (auto _ : state)
        c.subframe(t++);
}
BENCHMARK(pdsch_subframe)
        ->Name("lte_pdsch/20MHz_2x2_2cw")
        ->ArgNames({"threads", "qam"})
        ->Args({0, 64})
        ->Args({0, 256})
        ->Args({4, 64})
        ->Args({4, 256})
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
} // namespace
