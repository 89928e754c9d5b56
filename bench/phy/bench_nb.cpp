// NB-IoT physical layer: the downlink modulator per subframe (NPDSCH start
// with coding, NPDSCH continuation, NPBCH with a new MIB-NB; two ports) and
// the uplink demodulator per received subframe (a 12-tone NPUSCH decoded
// every subframe, and an NPRACH occasion of format 0 with one repetition).
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nb_dl_mod.h"
#include "libltephy/nb_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string.h>
#include <vector>

namespace
{

void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

struct DlRig {
    DsuThreadPool *pool = nullptr;
    LteOutput *out = nullptr;
    LteNbDlMod *mod = nullptr;
    DlRig()
    {
        phy_lib_init();
        DsuThreadPoolParams pp{};
        pp.nb_threads = 1;
        snprintf(pp.name, sizeof(pp.name), "nbbench");
        pool = dsu_thread_pool_new(&pp);
        LteOutputConfig oc{};
        oc.rate_mult = 1;
        oc.sample_rate = 1920000;
        oc.n_ant = 2;
        oc.n_subband = 1;
        oc.pool = pool;
        oc.write = null_write;
        out = lte_output_init1(&oc);
        LteNbDlModConfig cfg;
        lte_nbdl_mod_config_init(&cfg);
        cfg.n_port = 2;
        cfg.n_id_ncell = 101;
        cfg.mode = LTE_NB_MODE_INBAND_SAME_PCI;
        cfg.rel13_5 = 1;
        mod = lte_nbdl_mod_init(out, &cfg);
    }
    ~DlRig()
    {
        lte_nbdl_mod_end(mod);
        lte_output_end(out);
        dsu_thread_pool_free(pool);
    }
};

void
nb_dl_subframe(benchmark::State &st)
{
    DlRig rig;
    if (!rig.mod) {
        st.SkipWithError("modulator");
        return;
    }
    const int kind = (int)st.range(0);
    std::vector<uint8_t> tb(86 + 3);
    for (size_t i = 0; i < tb.size(); i++)
        tb[i] = (uint8_t)(i * 13);
    NbNpdschDesc *p = lte_nbdl_mod_npdsch_alloc();
    int n = 0;
    for (auto _ : st) {
        NbDlSubframeDesc d{};
        d.frame = (uint16_t)(n / 10 % 1024);
        d.subframe = (uint8_t)(kind == 2 ? 0 : 2);
        d.has_data = 1;
        if (kind == 2) {
            d.sf_type = LTE_NB_SF_NPBCH;
            memset(d.u.mib_nb, 0x5A, 5);
        } else if (kind == 0 || n == 0) {
            d.sf_type = LTE_NB_SF_NPDSCH_START;
            d.u.npdsch_start.tb_len = 86;
            d.u.npdsch_start.data = tb.data();
            d.u.npdsch_start.rnti = 0x1234;
            d.u.npdsch_start.n_sf = 6;
            d.u.npdsch_start.rep_block = 1;
            d.u.npdsch_start.start_symb = 2;
            d.u.npdsch_start.npdsch = p;
        } else {
            d.sf_type = LTE_NB_SF_NPDSCH_CONT;
            d.u.npdsch_cont.npdsch = p;
        }
        lte_nbdl_mod_subframe(rig.mod, &d);
        benchmark::DoNotOptimize(lte_nbdl_mod_get_grid(rig.mod, 0));
        n++;
    }
    lte_nbdl_mod_npdsch_decref(p);
}
BENCHMARK(nb_dl_subframe)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"npdsch_start_cont_npbch"});

struct UlRig {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteNbUlDemod *d = nullptr;
    NbNpuschDesc *np = nullptr;
    NbNpuschRxEntry e{};
    NbUlResultSlot sf{};
    NbNprachDetection det[NB_NPRACH_MAX_DET];
    std::vector<uint8_t> data = std::vector<uint8_t>(64);
    static void done(void *opaque, int, int, int64_t)
    {
        UlRig *r = static_cast<UlRig *>(opaque);
        r->attach();
    }
    void attach()
    {
        e = NbNpuschRxEntry{};
        e.npusch = np;
        e.n_sc_ru_idx = 3;
        e.scs_15k = 1;
        e.n_ru = 1;
        e.n_rep = 1;
        e.rnti = 0x77;
        e.tb_len = 11;
        e.data = data.data();
        sf = NbUlResultSlot{};
        sf.n_npusch = np ? 1 : 0;
        sf.npusch = &e;
        sf.nprach = det;
        sf.nprach_capacity = NB_NPRACH_MAX_DET;
        sf.done = done;
        sf.done_opaque = this;
        lte_nbul_demod_subframe_start(d, &sf);
    }
    UlRig(bool nprach, int n_ant)
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = 1920000;
        in_cfg.rate_mult = 1;
        in_cfg.n_ant = n_ant;
        in = lte_input_init1(&in_cfg);
        LteNbUlDemodConfig cfg;
        lte_nbul_demod_config_init(&cfg);
        cfg.n_id_ncell = 5;
        if (nprach) {
            cfg.n_nprach = 1;
            cfg.nprach[0] = LteNbNprachResource{0, 40, 0, 1, 48, 0, 0.0f, 0.0f, 0};
        } else {
            np = lte_nbul_demod_npusch_alloc(nullptr);
        }
        d = lte_nbul_demod_init(in, &in_cfg, &cfg);
        if (d)
            attach();
    }
    ~UlRig()
    {
        if (d)
            lte_nbul_demod_end(d);
        if (np)
            lte_nbul_demod_npusch_decref(np);
        lte_input_end(in);
    }
};

// One subframe of noise pushed through the stream per iteration.
void
nb_ul_subframe(benchmark::State &st)
{
    const bool nprach = st.range(0) != 0;
    const int n_ant = (int)st.range(1);
    UlRig rig(nprach, n_ant);
    if (!rig.d) {
        st.SkipWithError("demodulator");
        return;
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0, 0.01f);
    std::vector<std::vector<CFloat>> buf(n_ant, std::vector<CFloat>(1920));
    for (auto &b : buf)
        for (CFloat &x : b)
            x = CFloat{g(rng), g(rng)};
    const CFloat *p[NB_UL_MAX_ANT];
    for (int a = 0; a < n_ant; a++)
        p[a] = buf[a].data();
    for (auto _ : st)
        lte_input_push_samples(rig.in, p, 1920);
    st.counters["subframes/s"] =
            benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(nb_ul_subframe)->Args({0, 1})->Args({0, 2})->Args({1, 1})->ArgNames({"nprach", "ant"});

} // namespace
