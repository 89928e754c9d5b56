// NR sequence generation per slot: low-PAPR base sequences (type 1 and the
// DFT-spread type 2), group hopping from the cached Gold bytes, and Type-I
// precoding matrices. Names: nrseq/<what>/<size>.
#include "libltephy/nr_codebook.h"
#include "libltephy/nr_seq.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
struct Tables {
    NrSeqTables t;
    Tables()
    {
        phy_lib_init();
        if (nr_seq_tables_init(&t, 1) < 0)
            abort();
    }
};

NrSeqTables *
tables()
{
    static Tables tab;
    return &tab.t;
}

void
type1(benchmark::State &st)
{
    const int n = (int)st.range(0);
    std::vector<CFloat> out(6 * n);
    int u = 0;
    for (auto _ : st) {
        nr_gen_base_sequence_short(tables(), out.data(), n, u, 0);
        u = (u + 1) % 30;
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * 6 * n);
}
BENCHMARK(type1)->Name("nrseq/type1")->Arg(1)->Arg(4)->Arg(5)->Arg(25)->Arg(100)->Arg(272);

void
type2(benchmark::State &st)
{
    const int n = (int)st.range(0);
    std::vector<CFloat> out(6 * n);
    uint32_t c_init = 1;
    for (auto _ : st) {
        nr_gen_base_sequence_type2(tables(), out.data(), n, 0, c_init++);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * 6 * n);
}
BENCHMARK(type2)->Name("nrseq/type2")->Arg(5)->Arg(25)->Arg(100)->Arg(270);

void
hopping(benchmark::State &st)
{
    int slot = 0, u, v;
    for (auto _ : st) {
        for (int l = 0; l < 14; l++)
            nr_pusch_dmrs_hopping(tables(), &u, &v, slot, l, 20, 301, 1);
        slot = (slot + 1) % 20;
        benchmark::DoNotOptimize(u);
    }
    st.SetItemsProcessed(st.iterations() * 14);
}
BENCHMARK(hopping)->Name("nrseq/hopping/14");

void
pmi(benchmark::State &st)
{
    const int rank = (int)st.range(0);
    std::vector<CFloat> w(32 * 8);
    uint32_t i2 = 0;
    for (auto _ : st) {
        nr_pmi_matrix_gen(w.data(), 8, rank, 0, i2, 12, 1);
        i2 ^= 1;
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(pmi)->Name("nrseq/pmi_32ports")->Arg(1)->Arg(4)->Arg(8);
} // namespace
