// Transmit path of an NR DRB: queue an SDU, build its PDU (numbering and
// ciphering), acknowledge it. "pdcp/tx_nea2/1500" is one 1500-byte SDU per
// iteration with AES; "pdcp/tx_plain/1500" builds in place without ciphering.
#include "l2/pdcp.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

const uint8_t KEY[16] = {0xd3, 0xc5, 0xd5, 0x92, 0x32, 0x7f, 0xb1, 0x1c,
                         0x40, 0x35, 0xc6, 0x68, 0x0a, 0xf8, 0xc6, 0xd1};

void
bench_tx(benchmark::State &state, int alg)
{
    const int nbytes = (int)state.range(0);
    TimerWheel wheel{};
    lte_timer_wheel_init(&wheel, 1024, 0);
    PdcpConfig c{};
    c.rat = PDCP_RAT_NR;
    c.mode = PDCP_MODE_DRB_RLC_AM;
    c.sdu_max_len = 9000;
    c.tx_sn_bits = c.rx_sn_bits = 18;
    c.rb_id = 1;
    c.t_reordering = -1;
    c.tx_fifo_size = 1 << 24;
    c.timer_wheel = &wheel;
    PdcpEntity *e = pdcp_init(&c);
    CryptoCipherCtx *cc = alg >= 0 ? crypto_cipher_new(alg, KEY, 0) : nullptr;
    if (!e || (alg >= 0 && !cc)) {
        state.SkipWithError("set-up failed");
        return;
    }
    if (cc)
        pdcp_set_security(e, cc, nullptr);
    std::vector<uint8_t> sdu(nbytes, 0x5a);
    for (auto _ : state) {
        pdcp_tx_sdu(e, pdcp_packet_new(sdu.data(), nbytes), -1, 0, 0);
        uint8_t *d;
        uintptr_t h;
        int n = pdcp_build_pdu(e, &d, &h, 1);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(n);
        pdcp_ack_pdu(e, h);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * nbytes);
    state.counters["bits"] =
            benchmark::Counter((double)state.iterations() * nbytes * 8, benchmark::Counter::kIsRate,
                               benchmark::Counter::OneK::kIs1000);
    pdcp_release(e);
    crypto_cipher_free(cc);
    lte_timer_wheel_end(&wheel);
}

} // namespace

BENCHMARK_CAPTURE(bench_tx, plain, -1)->Name("pdcp/tx_plain")->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(bench_tx, nea1, 1)->Name("pdcp/tx_nea1")->Arg(1500);
BENCHMARK_CAPTURE(bench_tx, nea2, 2)->Name("pdcp/tx_nea2")->Arg(64)->Arg(1500)->Arg(9000);
BENCHMARK_CAPTURE(bench_tx, nea3, 3)->Name("pdcp/tx_nea3")->Arg(1500);
