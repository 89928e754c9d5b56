// SDUs per second through an RLC AM entity pair on one thread: 1500-byte
// SDUs, 10% of the data PDUs lost, STATUS PDUs back, timers running. One
// iteration is one millisecond of the pair: three 4000-byte grants for the
// transmitter, one 100-byte grant for the receiver's STATUS.
#include "l2/rlc.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

struct Sdu {
    RlcSduRef ref; // first: the handle is the record
    int in_use;
};

struct Feed {
    std::vector<Sdu> pool;
    std::vector<uint8_t> data;
    size_t next = 0;
    int64_t delivered = 0;
    int64_t delivered_bytes = 0;

    Feed() : pool(1 << 16), data(1500, 0x5a) {}
    static int next_sdu(void *o, RlcSduRef **h, const uint8_t **d)
    {
        Feed *f = static_cast<Feed *>(o);
        Sdu *s = &f->pool[f->next++ & (f->pool.size() - 1)];
        if (s->in_use)
            return 0; // the window holds every record: the feed is full
        s->in_use = 1;
        s->ref.seg_count = 0;
        *h = &s->ref;
        *d = f->data.data();
        return (int)f->data.size();
    }
    static bool has_data(void *)
    {
        return true;
    }
    static void released(void *, RlcSduRef *h)
    {
        reinterpret_cast<Sdu *>(h)->in_use = 0;
    }
    static void deliver(void *o, const uint8_t *, int len, int)
    {
        Feed *f = static_cast<Feed *>(o);
        f->delivered++;
        f->delivered_bytes += len;
    }
};

RlcConfig
config(int rat, int sn, Feed *f, TimerWheel *w)
{
    RlcConfig c = {};
    c.rat = (uint8_t)rat;
    c.mode = RLC_AM;
    c.max_sdu_size = 9000;
    c.tx_sn_bits = c.rx_sn_bits = (uint8_t)sn;
    c.tx_li_bits = c.rx_li_bits = rat == RLC_RAT_LTE ? 11 : 0;
    c.status_on_reordering_expiry = 1;
    c.t_reassembly = 20;
    c.t_status_prohibit = 5;
    c.poll_pdu = 64;
    c.poll_byte = 100000;
    c.max_retx_threshold = 1000;
    c.t_poll_retransmit = 30;
    c.ops.next_sdu = Feed::next_sdu;
    c.ops.has_data = Feed::has_data;
    c.ops.sdu_released = Feed::released;
    c.ops.deliver_sdu = Feed::deliver;
    c.opaque = f;
    c.clock = w;
    return c;
}

void
bench_am_pair(benchmark::State &state, int rat, int sn)
{
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 1024, 0);
    Feed up, down;
    RlcConfig ca = config(rat, sn, &up, &wheel);
    RlcConfig cb = config(rat, sn, &down, &wheel);
    RlcEntity *a = rlc_init(&ca);
    RlcEntity *b = rlc_init(&cb);
    std::mt19937 rng(1);
    std::vector<uint8_t> buf(4000);
    int64_t t = 0;
    for (auto _ : state) {
        lte_timer_wheel_run(&wheel, ++t);
        int nd, poll;
        for (int k = 0; k < 3; k++) {
            int len = rlc_get_pdu(a, buf.data(), (int)buf.size(), &nd, &poll);
            if (len > 0 && rng() % 10 != 0)
                rlc_rx_pdu(b, buf.data(), len);
        }
        int len = rlc_get_pdu(b, buf.data(), 100, &nd, &poll);
        if (len > 0)
            rlc_rx_pdu(a, buf.data(), len);
    }
    state.SetItemsProcessed(down.delivered);
    state.SetBytesProcessed(down.delivered_bytes);
    rlc_end(a, false);
    rlc_end(b, false);
    lte_timer_wheel_end(&wheel);
}

} // namespace

BENCHMARK_CAPTURE(bench_am_pair, lte, RLC_RAT_LTE, 16)->Name("rlc/am_lte_1500");
BENCHMARK_CAPTURE(bench_am_pair, nr, RLC_RAT_NR, 18)->Name("rlc/am_nr_1500");
