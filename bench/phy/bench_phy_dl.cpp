// LTE downlink modulator, single thread: one iteration is one downlink
// subframe of a 20 MHz, two-port cell (100 RBs, 3 control symbols, PHICH and
// PDCCH lists filled): the grid alone (CRS and control region), and the grid
// with the transform to samples by the transmit stream.
#include "bench_phy_cell.h"

#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace
{

const int runtime_ready = [] {
    char prog[] = "bench_phy", opt[] = "-m", val[] = "libc";
    char *argv[] = {prog, opt, val, nullptr};
    int r = tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
    phy_lib_init();
    return r;
}();

void
sink(void *, const CFloat *const *s, int count, int64_t, int)
{
    if (s)
        benchmark::DoNotOptimize(s[0][count - 1]);
}

struct Cell : BenchDlCell {
    std::vector<LtePhichEntry> phich;
    std::vector<LtePdcchEntry> pdcch;
    uint8_t payload[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

    Cell() : BenchDlCell(0, "bench", sink) // synchronous: everything on the benchmark's thread
    {
        for (int g = 0; g < 13; g++)
            phich.push_back(LtePhichEntry{(uint8_t)(g & 1), (uint8_t)g, (uint8_t)(g % 8), 1.0f});
        // Eight DCIs: two at level 8, two at 4, two at 2, two at 1.
        const int cce[8] = {0, 8, 16, 20, 24, 26, 28, 29};
        const int lv[8] = {3, 3, 2, 2, 1, 1, 0, 0};
        for (int i = 0; i < 8; i++)
            pdcch.push_back(LtePdcchEntry{(uint16_t)cce[i], (uint8_t)lv[i], (uint16_t)(0x100 + i),
                                          (uint16_t)(lv[i] ? 43 : 27), payload, 1.0f});
    }
    void subframe(int t)
    {
        LteDlSubframeDesc d{};
        d.frame = (uint16_t)((t / 10) % 1024);
        d.subframe = (uint8_t)(t % 10);
        d.n_symb_cch = 3;
        d.mib_hi = 0x1234;
        d.n_phich = (int)phich.size();
        d.phich = phich.data();
        d.n_pdcch = (int)pdcch.size();
        d.pdcch = pdcch.data();
        lte_dl_mod_subframe(mod, &d);
    }
};

// CRS, PSS/SSS, PBCH, PCFICH, PHICH and PDCCH of one subframe into the grid.
void
dl_subframe_grid(benchmark::State &state)
{
    Cell c;
    if (!c.mod) {
        state.SkipWithError("modulator refused");
        return;
    }
    int t = 0;
    for (auto _ : state)
        c.subframe(t++);
}
BENCHMARK(dl_subframe_grid)->Name("lte_dl_mod/20MHz_2ports/grid")->Unit(benchmark::kMicrosecond);

// The same and the stream's transform to time samples (14 IFFTs of 2048
// points per antenna, prefixes, write-out).
void
dl_subframe_samples(benchmark::State &state)
{
    Cell c;
    if (!c.mod) {
        state.SkipWithError("modulator refused");
        return;
    }
    int t = 0;
    for (auto _ : state) {
        c.subframe(t);
        lte_output_set_timestamp(c.out, (int64_t)t * 30720);
        lte_output_subframe(c.out);
        lte_output_wait(c.out);
        t++;
    }
}
BENCHMARK(dl_subframe_samples)
        ->Name("lte_dl_mod/20MHz_2ports/samples")
        ->Unit(benchmark::kMicrosecond);

} // namespace
