// Packets per second through the ROHC compressor and decompressor for one
// IPv4 RTP flow (UO-0 in steady state), single thread.
#include "rohc_test_util.h"

#include "librohc/rohc.h"

#include <benchmark/benchmark.h>

using namespace rohc_test;

namespace
{

constexpr int RING = 4096;

std::vector<Bytes>
make_ring(int payload)
{
    std::mt19937 rng(1);
    PktSpec s = make_flow(KIND_RTP, false, 0, rng).s;
    s.payload.assign((size_t)payload, 0x5A);
    std::vector<Bytes> v;
    for (int i = 0; i < RING; i++) {
        v.push_back(build(s));
        s.rtp_sn++;
        s.ts += 160;
        s.ip_id++;
    }
    return v;
}

RohcCompConfig
config()
{
    RohcCompConfig cc = {};
    cc.max_cid = 15;
    cc.enable_rtp = cc.enable_udp = cc.enable_ip = 1;
    cc.ir_period = 0;
    return cc;
}

void
rtp_compress(benchmark::State &st)
{
    std::vector<Bytes> ring = make_ring((int)st.range(0));
    RohcCompConfig cc = config();
    RohcComp *comp = rohc_comp_new(&cc);
    uint8_t out[2048];
    int i = 0;
    for (auto _ : st) {
        if (i == RING) {
            i = 0;
            rohc_comp_reset(comp);
        }
        const Bytes &p = ring[i++];
        int n = rohc_compress(comp, out, sizeof(out), p.data(), (int)p.size(), nullptr);
        benchmark::DoNotOptimize(n);
    }
    st.SetItemsProcessed(st.iterations());
    rohc_comp_free(comp);
}

void
rtp_decompress(benchmark::State &st)
{
    std::vector<Bytes> ring = make_ring((int)st.range(0));
    RohcCompConfig cc = config();
    RohcComp *comp = rohc_comp_new(&cc);
    std::vector<Bytes> rohc;
    uint8_t out[2048];
    for (const Bytes &p : ring) {
        int n = rohc_compress(comp, out, sizeof(out), p.data(), (int)p.size(), nullptr);
        rohc.emplace_back(out, out + n);
    }
    rohc_comp_free(comp);
    RohcDecompConfig dc = {};
    dc.max_cid = 15;
    RohcDecomp *dec = rohc_decomp_new(&dc);
    int i = 0;
    for (auto _ : st) {
        if (i == RING) {
            i = 0;
            rohc_decomp_reset(dec);
        }
        const Bytes &c = rohc[i++];
        int n = rohc_decompress(dec, out, sizeof(out), c.data(), (int)c.size(), nullptr);
        if (n <= 0) {
            st.SkipWithError("decompression failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
    rohc_decomp_free(dec);
}

} // namespace

BENCHMARK(rtp_compress)->Name("rohc/rtp_compress")->Arg(32)->Arg(160);
BENCHMARK(rtp_decompress)->Name("rohc/rtp_decompress")->Arg(32)->Arg(160);
