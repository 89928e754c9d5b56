// NR modulator per slot against the 500 us slot of 30 kHz, on a 100 MHz
// (273 RB) carrier with 4 antennas, 8 SSB candidates, 4 CORESETs of 8 DCIs
// and 4 PDSCHs:
// slot/start/<pool threads>: nr_mod_slot_start() of an SSB slot (copies, the
// parallel encode jobs, the PBCH of its two SSBs) and the end of the slot;
// slot/symbol: one symbol callback of that slot (map, scale, precode);
// pdcch/encode: one CORESET of 8 DCIs encoded, time per DCI.
#include "nr_bench_carrier.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

constexpr int N_RB = 273;
constexpr int N_ANT = 4;

// 8 SSB candidates, one SSB stream 600 subcarriers below the centre.
void
ssb_setup(NrModConfig *mc)
{
    mc->ss_pbch_L = 8;
    mc->ssb_bitmap = 0xFF;
    mc->ssb_count = 1;
    mc->ssb_carrier_offset[0] = -600;
}

struct Carrier : nr_bench::Carrier {
    explicit Carrier(int threads)
        : nr_bench::Carrier("benchslot", threads, N_RB, N_ANT, N_ANT, ssb_setup)
    {
    }
};

// The slot's lists: CORESET i on RBs 48 i .. 48 i + 47, 2 symbols, 8 DCIs
// of aggregation level 2; PDSCH j on 60 RBs from 200 + ... (2 layers, 64QAM).
struct Slot {
    std::vector<NrRbRange> cs_ranges = std::vector<NrRbRange>(4);
    std::vector<NrPdcchEntry> dci = std::vector<NrPdcchEntry>(32);
    std::vector<NrPdcchGroup> cs = std::vector<NrPdcchGroup>(4);
    std::vector<NrRbRange> pd_ranges = std::vector<NrRbRange>(4);
    std::vector<std::vector<uint8_t>> tb = std::vector<std::vector<uint8_t>>(4);
    std::vector<CFloat> w = std::vector<CFloat>(8 * 8);
    std::vector<NrPdschDesc> pd = std::vector<NrPdschDesc>(4);
    uint8_t mib[4] = {0, 0x40, 0x12, 0x34};
    NrSlotDesc d{};
    explicit Slot(int n_coreset = 4, int n_pdsch = 4)
    {
        std::mt19937 rng(1);
        for (int i = 0; i < 4; i++) {
            cs_ranges[i] = NrRbRange{(uint16_t)(48 * i), 48};
            NrPdcchGroup &g = cs[i];
            g.prb_reg = &cs_ranges[i];
            g.n_prb_reg = 1;
            g.first_crb = 0;
            g.n_rb = 48;
            g.duration = 2;
            g.interleaved = 1;
            g.reg_bundle_size = 6;
            g.interleaver_size = 2;
            g.shift_index = (uint16_t)i;
            g.dmrs_scrambling_id = 10;
            g.n_entries = 8;
            g.entries = &dci[8 * i];
            for (int j = 0; j < 8; j++) {
                NrPdcchEntry &e = dci[8 * i + j];
                e.cce_index = (uint8_t)(2 * j);
                e.log2_al = 1;
                e.rnti = (uint16_t)(0x4601 + j);
                e.scrambling_rnti = e.rnti;
                e.dmrs_amplitude = e.data_amplitude = 1.0f;
                for (int a = 0; a < N_ANT; a++)
                    e.weights[a] = CFloat{1.0f, 0.0f};
                e.payload_len = 41;
                for (auto &b : e.payload)
                    b = (uint8_t)rng();
            }
        }
        for (int a = 0; a < N_ANT; a++)
            for (int j = 0; j < 2; j++)
                w[a * 8 + j] = CFloat{(float)((a + j) % 3) - 1.0f, 0.5f};
        for (int j = 0; j < 4; j++) {
            pd_ranges[j] = NrRbRange{(uint16_t)(10 + 65 * j), 60};
            tb[j].resize(4001 + 3); // 32008 bits: 4 code blocks
            for (auto &b : tb[j])
                b = (uint8_t)rng();
            NrPdschDesc &r = pd[j];
            r.rb_alloc = &pd_ranges[j];
            r.n_ranges = 1;
            r.start_symb = 2;
            r.n_symb = 12;
            r.n_codeword = 1;
            r.cw[0] = NrPdschCw{4001, tb[j].data(), 0, 3, 0, 0, 0};
            r.n_layer = 2;
            r.dmrs_ports[0] = 0;
            r.dmrs_ports[1] = 1;
            r.rnti = (uint16_t)(0x4601 + j);
            r.data_scrambling_id = 1;
            r.dmrs_add_pos = 1;
            r.dmrs_len = 1;
            r.dmrs_cdm_groups = 1;
            r.ptrs_power = 1.0f;
            r.precoding = w.data();
            r.precoding_stride = 8;
            r.amplitude = 1.0f;
        }
        d.n_active_symb = 14;
        d.mib_present = 1;
        d.mib = mib;
        d.n_pdcch = n_coreset;
        d.pdcch = cs.data();
        d.n_pdsch = n_pdsch;
        d.pdsch = pd.data();
    }
};

void
slot_start(benchmark::State &st)
{
    Carrier c((int)st.range(0));
    Slot s;
    for (auto _ : st) {
        nr_mod_set_slot(c.mod, 0, 0, 0); // SSBs 0 and 1
        nr_mod_slot_start(c.mod, &s.d);
        benchmark::DoNotOptimize(c.mod->symb_mask);
        nr_mod_free_slot_cb(c.mod);
    }
    st.counters["slot_us"] = 500;
}
BENCHMARK(slot_start)
        ->Name("slot/start")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();

void
slot_symbol(benchmark::State &st)
{
    Carrier c(1);
    Slot s;
    nr_mod_set_slot(c.mod, 0, 0, 0);
    nr_mod_slot_start(c.mod, &s.d);
    std::vector<CFloat> buf((size_t)N_ANT * c.width);
    LteOutputBuf b{buf.data(), c.width, 1, nullptr, nullptr, 0};
    int l = 0;
    for (auto _ : st) {
        nr_mod_symbol_cb(c.mod, &b, l, 0, nullptr);
        benchmark::DoNotOptimize(buf.data());
        l = l == 13 ? 0 : l + 1;
    }
    nr_mod_free_slot_cb(c.mod);
    st.counters["slot_us"] = 500;
}
BENCHMARK(slot_symbol)->Name("slot/symbol")->Unit(benchmark::kMicrosecond);

void
pdcch_encode(benchmark::State &st)
{
    Carrier c(1);
    Slot s(1, 0);
    s.d.mib_present = 0;
    for (auto _ : st) {
        nr_mod_set_slot(c.mod, 0, 1, 0); // no SSB
        nr_mod_slot_start(c.mod, &s.d);
        benchmark::DoNotOptimize(c.mod->pdcch);
        nr_mod_free_slot_cb(c.mod);
    }
    st.counters["dci_us"] = benchmark::Counter(8e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(pdcch_encode)->Name("pdcch/encode")->Unit(benchmark::kMicrosecond);

} // namespace
