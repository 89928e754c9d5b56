// Transmit and receive sample streams: symbols through the loopback radio
// and back, the write-out rules, drift tracking, long symbols, and the time
// samples of one OFDM symbol against numpy.
#include "common/json_parse.h"
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Cx = std::complex<float>;
using Cd = std::complex<double>;

const std::string bin_dir = NORVEX_BIN_DIR;

Cx
to_cx(CFloat v)
{
    return Cx(v.re, v.im);
}

// A deterministic QPSK value of (tti, symbol, antenna, sub-carrier).
Cx
qpsk(int tti, int l, int a, int k)
{
    uint32_t h = (uint32_t)tti * 2654435761u ^ (uint32_t)(l + 1) * 40503u ^
                 (uint32_t)(a + 3) * 9973u ^ (uint32_t)(k + 100000) * 2246822519u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    float s = (float)M_SQRT1_2;
    return Cx((h & 1) ? s : -s, (h & 2) ? s : -s);
}

struct PoolDeleter {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};
using PoolPtr = std::unique_ptr<DsuThreadPool, PoolDeleter>;

PoolPtr
make_pool(int threads)
{
    if (threads <= 0)
        return PoolPtr();
    DsuThreadPoolParams p{};
    p.nb_threads = threads;
    snprintf(p.name, sizeof(p.name), "strm");
    return PoolPtr(dsu_thread_pool_new(&p));
}

// Cyclic prefixes of one TTI (a subframe for 15 kHz, a slot otherwise), in
// samples at rate_mult x 1.92 MHz: TS 38.211 5.3.1 (144 k 2^-mu + 16 k for
// l = 0 or 7 2^mu in a half subframe; 512 k 2^-mu extended) scaled to the rate.
std::vector<int>
cp_table(int rate_mult, int mu, bool ext, int tti)
{
    int n_symb = ext ? 12 : 14;
    int slot_in_sf = tti % (1 << mu);
    std::vector<int> cp(n_symb);
    for (int l = 0; l < n_symb; l++) {
        int g = slot_in_sf * n_symb + l;
        if (ext)
            cp[l] = 512 * rate_mult / 16 >> mu;
        else
            cp[l] = (144 * rate_mult / 16 >> mu) + ((g == 0 || g == (7 << mu)) ? rate_mult : 0);
    }
    return cp;
}

/* ---- Transmit side helpers ---- */

struct WriteRec {
    int64_t ts;
    int count;
    int flags;
};

// The value of sub-carrier k of antenna a of a secondary symbol.
Cx
sec_value(int value, int a, int k)
{
    return qpsk(value, 99, a, k);
}

// A modulator that places known values on n_sc sub-carriers around DC and,
// on its secondary stream, sec_values(value, a, k) on sub-carriers
// sec_first + k for k in [sec_lo, sec_hi).
struct TestMod {
    int n_ant = 1;
    int n_sc = 72;
    int tti = 0;
    float level = 1.0f;
    int put_calls = 0;
    int sec_stream = -1, sec_fft = 0, sec_first = 0, sec_step = 1, sec_lo = 0, sec_hi = 0;
    std::atomic<int> sec_calls{0};

    int first() const
    {
        return -n_sc / 2;
    }
    static void put(void *opaque, LteOutputBuf *b, int symbol, int stream, LteOutputMod *)
    {
        TestMod *m = static_cast<TestMod *>(opaque);
        if (stream == m->sec_stream) {
            EXPECT_NE(b->spare, nullptr);
            for (int a = 0; a < m->n_ant; a++)
                for (int k = m->sec_lo; k < m->sec_hi; k++) {
                    Cx x = sec_value(symbol, a, k);
                    CFloat &d = b->buf[(size_t)a * b->stride + m->sec_fft / 2 + m->sec_first +
                                       k * m->sec_step];
                    if (b->first)
                        d = CFloat{0, 0};
                    d.re += x.real();
                    d.im += x.imag();
                }
            m->sec_calls++;
            return;
        }
        int width = b->stride;
        std::vector<CFloat> v((size_t)m->n_ant * m->n_sc);
        for (int a = 0; a < m->n_ant; a++)
            for (int k = 0; k < m->n_sc; k++) {
                Cx x = qpsk(m->tti, symbol, a, m->first() + k);
                v[(size_t)a * m->n_sc + k] = CFloat{x.real(), x.imag()};
            }
        lte_output_put_sc(b->buf + width / 2 + m->first(), b->stride, v.data(), m->n_sc, m->n_sc,
                          b->first, CFloat{1, 0}, nullptr, m->n_ant);
        m->put_calls++;
    }
    static float get_level(void *opaque)
    {
        return static_cast<TestMod *>(opaque)->level;
    }
};

// Collects every write and keeps the timeline continuous.
struct Sink {
    std::vector<WriteRec> writes;
    std::vector<std::vector<Cx>> samples; // per channel, everything written, padding as zeros
    int n_chan = 1;
    int64_t next_ts = -1;
    int gaps = 0;
    TrxDriverState *trx = nullptr;
    std::vector<int64_t> subframe_ends;

    static void write(void *opaque, const CFloat *const *s, int count, int64_t ts, int flags)
    {
        Sink *k = static_cast<Sink *>(opaque);
        k->writes.push_back({ts, count, flags});
        if (k->next_ts >= 0 && ts != k->next_ts && !(flags & LTE_OUTPUT_WRITE_DISCONTINUITY))
            k->gaps++;
        k->next_ts = ts + count;
        if ((int)k->samples.size() < k->n_chan)
            k->samples.resize(k->n_chan);
        for (int c = 0; c < k->n_chan; c++)
            for (int i = 0; i < count; i++)
                k->samples[c].push_back(s ? to_cx(s[c][i]) : Cx(0, 0));
        if (k->trx) {
            TrxWriteMeta meta{};
            meta.flags = (flags & LTE_OUTPUT_WRITE_PAD) ? TRX_WRITE_FLAG_NO_SAMPLES : 0;
            std::vector<const void *> p(k->n_chan, nullptr);
            for (int c = 0; s && c < k->n_chan; c++)
                p[c] = s[c];
            trx_write(k->trx, ts, p.data(), count, 0, &meta, 0);
        }
    }
    static void sf_end(void *opaque, int64_t ts)
    {
        static_cast<Sink *>(opaque)->subframe_ends.push_back(ts);
    }
};

LteOutputConfig
out_config(int rate_mult, int mu, int sample_rate, int n_ant, Sink *sink, DsuThreadPool *pool)
{
    LteOutputConfig c{};
    c.rate_mult = rate_mult;
    c.mu = mu;
    c.sample_rate = sample_rate;
    c.n_ant = n_ant;
    c.n_subband = 1;
    c.pool = pool;
    c.write = Sink::write;
    c.subframe_end = Sink::sf_end;
    c.opaque = sink;
    return c;
}

LteOutputSlot
layout(int rate_mult, int mu, bool ext, int tti, int start = 0, int n_active = -1)
{
    LteOutputSlot s{};
    std::vector<int> cp = cp_table(rate_mult, mu, ext, tti);
    s.n_symb = (int)cp.size();
    for (int l = 0; l < s.n_symb; l++)
        s.cp_len[l] = cp[l];
    s.start_active_symb = start;
    s.n_active_symb = n_active < 0 ? s.n_symb - start : n_active;
    return s;
}

/* ---- Receive side helpers ---- */

struct TestDemod {
    int n_ant = 1, n_sc = 72, fft_len = 128, width = 128;
    std::vector<int64_t> slot_starts; // internal timestamp of each slot
    std::mutex mu;
    std::map<const CFloat *, int64_t> slot_ts;
    // (slot, symbol) -> values [ant][sc]
    std::map<std::pair<int, int>, std::vector<Cx>> got;
    int null_symbols = 0;
    int slot_ends = 0, slot_dones = 0, stops = 0;
    int symbols_per_slot = 14;
    // Long symbols: sub-carriers sec_first + k x sec_step, k < sec_n, of a
    // secondary stream of sec_fft; value -> [ant][k]
    int sec_fft = 0, sec_first = 0, sec_step = 1, sec_n = 0;
    std::map<int64_t, std::vector<Cx>> got_long;
    std::vector<int> ready; // symbol_ready_cb indices in call order

    static void long_symbol(void *opaque, CFloat *buf, int stride, int64_t value, int,
                            LteInputDemod *)
    {
        TestDemod *d = static_cast<TestDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        std::vector<Cx> v((size_t)d->n_ant * d->sec_n);
        for (int a = 0; a < d->n_ant; a++)
            for (int k = 0; k < d->sec_n; k++)
                v[(size_t)a * d->sec_n + k] = to_cx(buf[(size_t)a * stride + d->sec_fft / 2 +
                                                        d->sec_first + k * d->sec_step]) /
                                              (float)d->sec_fft;
        d->got_long[value] = v;
    }
    static void symbol_ready(void *opaque, int index)
    {
        TestDemod *d = static_cast<TestDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        d->ready.push_back(index);
    }

    static void slot_start(void *opaque, int64_t ts, CFloat *buf, int)
    {
        TestDemod *d = static_cast<TestDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        d->slot_ts[buf] = ts;
    }
    static void symbol(void *opaque, CFloat *buf, int stride, int index)
    {
        TestDemod *d = static_cast<TestDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        if (!buf) {
            d->null_symbols++;
            return;
        }
        const CFloat *base = buf - (size_t)index * d->n_ant * stride;
        auto it = d->slot_ts.find(base);
        ASSERT_NE(it, d->slot_ts.end());
        // The slot whose nominal start is nearest (a drifting clock moves it).
        int slot = -1;
        for (size_t i = 0; i < d->slot_starts.size(); i++)
            if (std::llabs(d->slot_starts[i] - it->second) < 64)
                slot = (int)i;
        ASSERT_GE(slot, 0) << it->second;
        std::vector<Cx> v((size_t)d->n_ant * d->n_sc);
        for (int a = 0; a < d->n_ant; a++)
            for (int k = 0; k < d->n_sc; k++)
                v[(size_t)a * d->n_sc + k] =
                        to_cx(buf[(size_t)a * stride + d->width / 2 - d->n_sc / 2 + k]) /
                        (float)d->fft_len;
        d->got[{slot, index}] = v;
    }
    static void slot_end(void *opaque)
    {
        static_cast<TestDemod *>(opaque)->slot_ends++;
    }
    static void slot_done(void *opaque, int64_t)
    {
        static_cast<TestDemod *>(opaque)->slot_dones++;
    }
    static void stop(void *opaque)
    {
        static_cast<TestDemod *>(opaque)->stops++;
    }
};

LteInputDemodDesc
demod_desc(TestDemod *d, float offset)
{
    LteInputDemodDesc desc{};
    desc.opaque = d;
    desc.slot_start_cb = TestDemod::slot_start;
    desc.symbol_cb = TestDemod::symbol;
    desc.slot_end_cb = TestDemod::slot_end;
    desc.slot_done_cb = TestDemod::slot_done;
    desc.stop_cb = TestDemod::stop;
    desc.long_symbol_cb = TestDemod::long_symbol;
    desc.symbol_ready_cb = TestDemod::symbol_ready;
    desc.sub_carrier_offset = offset;
    desc.first_sc = -d->n_sc / 2;
    desc.n_sc = d->n_sc;
    return desc;
}

/* ---- The loopback radio ---- */

struct Radio {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};

    bool open(const std::string &json, int channels, int rate)
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        if (!cfg)
            return false;
        std::string prog = bin_dir + "/norvex-test";
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = "loopback";
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s)
            return false;
        if (trx_params_init(&prm, channels, channels, 1) < 0)
            return false;
        prm.sample_rate[0] = {rate, 1};
        prm.tx_port_channels[0] = channels;
        prm.rx_port_channels[0] = channels;
        return trx_set_params(s, &prm) >= 0 && trx_start(s) >= 0;
    }
    // Reads @p count samples of every channel, in lockstep with the writes.
    std::vector<std::vector<CFloat>> read(int channels, int count)
    {
        std::vector<std::vector<CFloat>> out(channels, std::vector<CFloat>(count));
        int done = 0;
        while (done < count) {
            std::vector<void *> p(channels);
            for (int c = 0; c < channels; c++)
                p[c] = out[c].data() + done;
            int64_t ts = 0;
            TrxReadMeta meta{};
            int n = trx_read(s, &ts, p.data(), count - done, 0, &meta);
            if (n <= 0)
                break;
            done += n;
        }
        return out;
    }
    ~Radio()
    {
        if (s)
            trx_driver_end(s);
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

void
push(LteInput *in, std::vector<std::vector<CFloat>> &v, int chunk)
{
    int n = (int)v[0].size();
    for (int off = 0; off < n; off += chunk) {
        int m = std::min(chunk, n - off);
        std::vector<const CFloat *> p(v.size());
        for (size_t c = 0; c < v.size(); c++)
            p[c] = v[c].data() + off;
        lte_input_push_samples(in, p.data(), m);
    }
}

/* ---- Round trip through the loopback radio ---- */

struct LoopCase {
    const char *name;
    int rate_mult;
    int mu;
    int sample_rate;
    bool ext;
    int n_ant;
    int n_subband;
    int n_overlap;
    float offset;      // sub-carrier offset of the modulator and demodulator
    double shift_hz;   // carrier mixing of the transmit stream, undone by the radio
    double rx_freq_hz; // frequency error of the radio, corrected by the receive stream
    int threads;
    int max_write_len;
    int n_sc;
    int silent_start, n_active; // layout of every TTI (-1: all active)
    int chunk;                  // samples per push
    double bound;               // error bound
    bool equalise;              // compare after a per-sub-carrier channel estimate
    int sec_mult;               // secondary stream of sec_mult x fft_len (0: none)
    double sec_bound;           // error bound of its symbols
    bool multi_read;            // the receive jobs read their own samples
};

// Multi-read mode: everything the radio gave, read back by timestamp.
struct Capture {
    std::vector<std::vector<CFloat>> ch;
    std::atomic<int64_t> fill{0};
    std::atomic<int> reads{0};
    static int read(void *opaque, CFloat *const *dst, int count, int64_t ts)
    {
        Capture *c = static_cast<Capture *>(opaque);
        if (ts < 0 || ts + count > c->fill)
            return -1;
        for (size_t k = 0; k < c->ch.size(); k++)
            memcpy(dst[k], c->ch[k].data() + ts, (size_t)count * sizeof(CFloat));
        c->reads++;
        return count;
    }
};

class StreamLoop : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(StreamLoop, SymbolsComeBack)
{
    const LoopCase &c = GetParam();
    int channels = c.n_ant * c.n_subband;
    int fs = c.rate_mult * 1920000;
    int fft_len = (c.rate_mult >> c.mu) * 128;
    int e = fft_len - 2 * c.n_overlap;
    int total = c.n_subband * e + 2 * c.n_overlap;
    bool rs = fs != c.sample_rate;
    // TTI starts: slots differ by the longer prefixes of TS 38.211 5.3.1.
    const int n_tti = 6;
    // Two TTIs more than compared: the resamplers delay the signal a little.
    const int n_run = n_tti + 2;
    std::vector<int64_t> start_int(n_run + 1, 0), start_radio(n_run + 1, 0);
    for (int t = 0; t < n_run; t++) {
        int64_t len = 0;
        for (int cp : cp_table(c.rate_mult, c.mu, c.ext, t))
            len += cp + fft_len;
        start_int[t + 1] = start_int[t] + len;
        start_radio[t + 1] = rs ? start_radio[t] + c.sample_rate / 1000 : start_int[t + 1];
    }

    Radio radio;
    char json[160];
    snprintf(json, sizeof(json), "{freq_offset: %.17g}", -c.shift_hz + c.rx_freq_hz);
    ASSERT_TRUE(radio.open(json, channels, c.sample_rate));
    PoolPtr pool = make_pool(c.threads);

    Sink sink;
    sink.n_chan = channels;
    sink.trx = radio.s;
    LteOutputConfig oc = out_config(c.rate_mult, c.mu, c.sample_rate, c.n_ant, &sink, pool.get());
    oc.n_subband = c.n_subband;
    oc.n_overlap_scs = c.n_overlap;
    oc.max_gap_zeros = 16;
    LteOutput *out = lte_output_create_async(&oc);
    ASSERT_NE(out, nullptr);
    if (c.max_write_len)
        lte_output_set_max_write_len(out, c.max_write_len);
    TestMod mod;
    mod.n_ant = c.n_ant;
    mod.n_sc = c.n_sc;
    LteOutputModDesc md{&mod, TestMod::get_level, TestMod::put, nullptr, c.offset};
    LteOutputMod *reg = lte_output_add_mod(out, &md);
    ASSERT_NE(reg, nullptr);
    if (c.n_subband == 1 && c.n_sc > 0)
        lte_output_add_sc_range(out, 0, -c.n_sc / 2, c.n_sc);
    // The secondary stream: a long symbol over symbols 1 to 12 of every other
    // TTI, on sub-carriers of the main grid above the main allocation (so
    // that each main symbol sees a whole number of its periods).
    int Ns = c.sec_mult * fft_len, n_sec = 12, sec_first = 0;
    std::vector<int> sec_ttis;
    std::map<int, std::pair<int, int>> sec_pos; // tti -> (start in the TTI, prefix)
    if (c.sec_mult) {
        ASSERT_FALSE(c.ext);
        sec_first = c.sec_mult * (c.n_sc / 2 + 3);
        ASSERT_LT(sec_first / c.sec_mult + n_sec, fft_len / 2);
        mod.sec_stream = lte_output_add_stream(reg, LTE_OST_PRACH, Ns, c.n_ant, 0);
        EXPECT_EQ(lte_output_add_stream(reg, LTE_OST_PRACH, Ns, c.n_ant, 0), mod.sec_stream);
        mod.sec_fft = Ns;
        mod.sec_first = sec_first;
        mod.sec_step = c.sec_mult;
        mod.sec_hi = n_sec;
        for (int t = 0; t < n_tti; t += 2) {
            std::vector<int> cp = cp_table(c.rate_mult, c.mu, false, t);
            int s0 = cp[0] + fft_len, span = 0;
            for (int l = 1; l < 13; l++)
                span += cp[l] + fft_len;
            ASSERT_GT(span, Ns);
            sec_ttis.push_back(t);
            sec_pos[t] = {s0, span - Ns};
        }
    }

    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = c.sample_rate;
    ic.rate_mult = c.rate_mult;
    ic.mu = c.mu;
    ic.n_ant = c.n_ant;
    ic.n_subband = c.n_subband;
    ic.n_overlap_scs = c.n_overlap;
    ic.cp_extended = c.ext;
    ic.pool = pool.get();
    ic.prach_pool = pool.get();
    ic.slot_fifo_count = 3;
    Capture cap;
    if (c.multi_read) {
        ASSERT_FALSE(rs);
        ic.multi_read_samples = Capture::read;
        ic.opaque = &cap;
        cap.ch.assign(channels, std::vector<CFloat>((size_t)start_radio[n_run]));
    }
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    TestDemod dm;
    dm.n_ant = c.n_ant;
    dm.n_sc = c.n_sc;
    dm.fft_len = fft_len;
    dm.width = total;
    dm.slot_starts = start_int;
    LteInputDemodDesc dd = demod_desc(&dm, c.offset);
    LteInputDemod *dreg = lte_input_add_demod(in, &dd);
    ASSERT_NE(dreg, nullptr);
    if (c.sec_mult) {
        dm.sec_fft = Ns;
        dm.sec_first = sec_first;
        dm.sec_step = c.sec_mult;
        dm.sec_n = n_sec;
        int si = lte_input_add_stream(dreg, LTE_IST_PRACH, Ns, c.n_ant, 1, 1, 0, 0);
        for (int t : sec_ttis)
            lte_input_add_symbol(dreg, si, start_int[t] + sec_pos[t].first + sec_pos[t].second, 0,
                                 1, 1000 + t, sec_first, n_sec * c.sec_mult);
    }
    if (c.rx_freq_hz != 0)
        lte_input_set_freq_offset(in, (float)(-2.0 * M_PI * c.rx_freq_hz / fs));

    int n_symb = c.ext ? 12 : 14;
    int start = c.silent_start, n_active = c.n_active < 0 ? n_symb - start : c.n_active;
    for (int t = 0; t < n_run; t++) {
        LteOutputSlot sl = layout(c.rate_mult, c.mu, c.ext, t, start, n_active);
        sl.freq_shift_step = (float)(2.0 * M_PI * c.shift_hz / fs);
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        if (sec_pos.count(t))
            lte_output_add_symbol(reg, mod.sec_stream, sec_pos[t].first, sec_pos[t].second,
                                  1000 + t, 0, 0);
        lte_output_set_timestamp(out, start_radio[t]);
        lte_output_subframe(out);
        lte_output_wait(out);
        if (t == 0)
            continue;
        // One TTI behind the writer: everything of that TTI has been written.
        int n_rx = (int)(start_radio[t] - start_radio[t - 1]);
        auto rx = radio.read(channels, n_rx);
        if (!c.multi_read) {
            push(in, rx, c.chunk);
            continue;
        }
        for (int ch = 0; ch < channels; ch++)
            std::copy(rx[ch].begin(), rx[ch].end(), cap.ch[ch].begin() + cap.fill.load());
        cap.fill += n_rx;
        for (int off = 0; off < n_rx; off += c.chunk)
            lte_input_push_samples(in, nullptr, std::min(c.chunk, n_rx - off));
    }
    lte_input_stop(in);
    EXPECT_EQ(sink.gaps, 0);
    EXPECT_EQ(dm.stops, 1);
    EXPECT_GE(dm.slot_ends, n_tti);
    EXPECT_EQ(dm.slot_dones, dm.slot_ends);
    EXPECT_EQ((int)sink.subframe_ends.size(), n_run);
    if (c.max_write_len) {
        for (auto &w : sink.writes) {
            if (!(w.flags & LTE_OUTPUT_WRITE_PAD)) {
                EXPECT_LE(w.count, c.max_write_len);
            }
        }
    }

    // The first TTI after a resampler or a frequency correction settles is
    // the reference of the channel estimate.
    int first_tti = c.equalise ? 2 : 0;
    std::vector<Cx> h((size_t)c.n_ant * c.n_sc, Cx(1, 0));
    if (c.equalise) {
        auto it = dm.got.find({1, start + 1});
        ASSERT_NE(it, dm.got.end());
        for (int a = 0; a < c.n_ant; a++)
            for (int k = 0; k < c.n_sc; k++)
                h[(size_t)a * c.n_sc + k] =
                        it->second[(size_t)a * c.n_sc + k] / qpsk(1, start + 1, a, -c.n_sc / 2 + k);
    }
    double err = 0, ref = 0, silent = 0;
    int compared = 0;
    for (int t = first_tti; t < n_tti; t++) {
        for (int l = 0; l < n_symb; l++) {
            auto it = dm.got.find({t, l});
            ASSERT_NE(it, dm.got.end()) << "tti " << t << " symbol " << l;
            bool active = l >= start && l < start + n_active;
            for (int a = 0; a < c.n_ant; a++) {
                for (int k = 0; k < c.n_sc; k++) {
                    Cx y = it->second[(size_t)a * c.n_sc + k] / h[(size_t)a * c.n_sc + k];
                    if (!active) {
                        silent += std::norm(y);
                        continue;
                    }
                    Cx x = qpsk(t, l, a, -c.n_sc / 2 + k);
                    err += std::norm(y - x);
                    ref += std::norm(x);
                }
            }
            compared += active;
        }
    }
    if (c.n_sc > 0) {
        ASSERT_GT(compared, 0);
        double evm = std::sqrt(err / ref);
        EXPECT_LT(evm, c.bound) << c.name;
    }
    if (c.multi_read) {
        EXPECT_GE(cap.reads.load(), (n_tti - 1) * n_symb);
    }
    if (c.sec_mult) {
        // The secondary stream's symbols come back on their sub-carriers.
        double se = 0, sr = 0;
        for (int t : sec_ttis) {
            auto it = dm.got_long.find(1000 + t);
            ASSERT_NE(it, dm.got_long.end()) << "tti " << t;
            for (int a = 0; a < c.n_ant; a++)
                for (int k = 0; k < n_sec; k++) {
                    Cx x = sec_value(1000 + t, a, k);
                    se += std::norm(it->second[(size_t)a * n_sec + k] - x);
                    sr += std::norm(x);
                }
        }
        EXPECT_LT(std::sqrt(se / sr), c.sec_bound) << c.name;
        EXPECT_EQ(mod.sec_calls.load(), (int)sec_ttis.size());
        // Long symbols are fed in symbol order: every slot hands on 0, 1, ...
        ASSERT_FALSE(dm.ready.empty());
        for (size_t i = 1; i < dm.ready.size(); i++) {
            int want = (dm.ready[i - 1] + 1) % n_symb;
            ASSERT_EQ(dm.ready[i], want) << i;
        }
    }
    if (start > 0 || n_active < n_symb) {
        EXPECT_LT(std::sqrt(silent / ref), 1e-3);
    }
    lte_output_remove_mod(reg);
    lte_output_end(out);
    lte_input_end(in);
}

const LoopCase loop_cases[] = {
        // name, rm, mu, rate, ext, ant, sb, ovl, off, shift, rxf, thr, wlen, nsc, ss, na, chunk,
        // bound, eq, sec, sec_bound, multi_read
        {"lte1_4", 1, 0,  1920000, false, 1,    1,    0,     0, 0, 0,
         0,        0, 72, 0,       -1,    1920, 1e-4, false, 0, 0, false},
        {"lte5_2ant", 4, 0,   7680000, false, 2,    1,    0,     0, 0, 0,
         2,           0, 300, 0,       -1,    1000, 1e-4, false, 0, 0, false},
        {"lte10_silent", 8,    0,     15360000, false, 1,    1, 0, 0, 0, 0, 2, 0, 600, 3, 8,
         4096,           1e-4, false, 0,        0,     false},
        {"lte20_chunks", 16,   0, 30720000, false, 2,    1,     0, 0, 0,    0, 4,
         1920,           1200, 0, -1,       777,   1e-4, false, 0, 0, false},
        {"lte20_ext", 16, 0,    30720000, true, 1,     1,    0,     0, 0, 0,
         2,           0,  1200, 0,        -1,   30720, 1e-4, false, 0, 0, false},
        {"lte5_7k5", 4, 0,   7680000, false, 1,    1,    0,     0.5f, 0, 0,
         0,          0, 300, 0,       -1,    1920, 1e-4, false, 0,    0, false},
        {"lte5_mixing", 4, 0,  7680000, false, 1,     1, 0, 0,    1.5e6, 0, 2, 0,
         300,           0, -1, 1920,    2e-3,  false, 0, 0, false},
        {"lte5_freq_corr",
         4,
         0,
         7680000,
         false,
         1,
         1,
         0,
         0,
         0,
         700,
         0,
         0,
         300,
         0,
         -1,
         1920,
         2e-3,
         true,
         0,
         0,
         false},
        {"nr15", 8, 0,   15360000, false, 1,    1,    0,     0, 0, 0,
         2,      0, 624, 0,        -1,    1500, 1e-4, false, 0, 0, false},
        {"nr30", 16, 1,   30720000, false, 1,    1,    0,     0, 0, 0,
         3,      0,  612, 0,        -1,    2000, 1e-4, false, 0, 0, false},
        {"nr60", 16, 2,   30720000, false, 1,    1,    0,     0, 0, 0,
         2,      0,  300, 0,        -1,    2000, 1e-4, false, 0, 0, false},
        {"nr60_ext", 16, 2,   30720000, true, 1,    1,    0,     0, 0, 0,
         2,          0,  300, 0,        -1,   2000, 1e-4, false, 0, 0, false},
        {"nr120", 16, 3,   30720000, false, 1,    1,    0,     0, 0, 0,
         2,       0,  132, 0,        -1,    2000, 1e-4, false, 0, 0, false},
        {"lte20_at_23_04",
         16,
         0,
         23040000,
         false,
         1,
         1,
         0,
         0,
         0,
         0,
         2,
         0,
         1200,
         0,
         -1,
         2304,
         2e-2,
         true,
         0,
         0,
         false},
        {"lte5_at_11_52",
         4,
         0,
         11520000,
         false,
         1,
         1,
         0,
         0,
         0,
         0,
         0,
         0,
         300,
         0,
         -1,
         1152,
         2e-2,
         true,
         0,
         0,
         false},
        {"lte5_at_30_72",
         4,
         0,
         30720000,
         false,
         1,
         1,
         0,
         0,
         0,
         0,
         0,
         0,
         180,
         0,
         -1,
         5000,
         2e-2,
         true,
         0,
         0,
         false},
        {"two_subbands", 4,    0,     7680000, false, 1,    2, 8, 0, 0, 0, 2, 0, 900, 0, -1,
         1920,           1e-4, false, 0,       0,     false},
        {"four_subbands_2ant",
         2,
         0,
         3840000,
         false,
         2,
         4,
         16,
         0,
         0,
         0,
         2,
         0,
         800,
         0,
         -1,
         960,
         1e-4,
         false,
         0,
         0,
         false},
        // With a secondary stream (long symbols over symbols 1 to 12); the
        // prefixes of the main symbols inside its window leave a few percent
        // on its sub-carriers, none the other way round.
        {"lte1_4_sec", 1, 0,  1920000, false, 1,     1,  0,    0,    0, 0, 2, 0,
         36,           0, -1, 1920,    1e-4,  false, 12, 0.04, false},
        {"lte3_sec_alone",
         2,
         0,
         3840000,
         false,
         1,
         1,
         0,
         0,
         0,
         0,
         2,
         0,
         0,
         0,
         -1,
         1920,
         1e-4,
         false,
         12,
         1e-4,
         false},
        {"lte5_sec_mixing",
         4,
         0,
         7680000,
         false,
         2,
         1,
         0,
         0,
         1.5e6,
         0,
         2,
         0,
         300,
         0,
         -1,
         1920,
         2e-3,
         false,
         12,
         0.04,
         false},
        {"lte15_sec", 12,   0,   23040000, false, 1,    1,    0,     0,  0,    0,
         3,           1920, 900, 0,        -1,    3000, 1e-4, false, 12, 0.04, false},
        {"lte20_sec_2ant",
         16,
         0,
         30720000,
         false,
         2,
         1,
         0,
         0,
         0,
         0,
         3,
         0,
         1200,
         0,
         -1,
         30720,
         1e-4,
         false,
         12,
         0.04,
         false},
        {"nr15_sec", 8, 0,   15360000, false, 1,    1,    0,     0,  0,    0,
         2,          0, 624, 0,        -1,    1500, 1e-4, false, 12, 0.04, false},
        {"nr30_sec", 16, 1,   30720000, false, 1,    1,    0,     0,  0,    0,
         3,          0,  612, 0,        -1,    2000, 1e-4, false, 12, 0.04, false},
        // Multi-read: the receive jobs read their samples by timestamp.
        {"lte5_multi_read_sec",
         4,
         0,
         7680000,
         false,
         2,
         1,
         0,
         0,
         0,
         0,
         3,
         0,
         300,
         0,
         -1,
         1000,
         1e-4,
         false,
         12,
         0.04,
         true},
        {"lte5_multi_read_freq_corr",
         4,
         0,
         7680000,
         false,
         1,
         1,
         0,
         0,
         0,
         700,
         2,
         0,
         300,
         0,
         -1,
         1920,
         2e-3,
         true,
         0,
         0,
         true},
        {"nr30_multi_read",
         16,
         1,
         30720000,
         false,
         1,
         1,
         0,
         0,
         0,
         0,
         3,
         0,
         612,
         0,
         -1,
         4000,
         1e-4,
         false,
         0,
         0,
         true},
        {"two_subbands_multi_read",
         4,
         0,
         7680000,
         false,
         1,
         2,
         8,
         0,
         0,
         0,
         2,
         0,
         900,
         0,
         -1,
         1920,
         1e-4,
         false,
         0,
         0,
         true},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamLoop, ::testing::ValuesIn(loop_cases),
                         [](const testing::TestParamInfo<LoopCase> &i) {
                             return std::string(i.param.name);
                         });

/* ---- Write-out rules of the transmit stream ---- */

// A transmit stream with one modulator, driven TTI by TTI.
struct TxRig {
    Sink sink;
    TestMod mod;
    LteOutput *out = nullptr;
    LteOutputMod *reg = nullptr;
    int rate_mult, mu;
    int hook_calls = 0, hook_null = 0;

    static void hook(void *opaque, const CFloat *buf, int, int)
    {
        TxRig *r = static_cast<TxRig *>(opaque);
        r->hook_calls++;
        r->hook_null += buf == nullptr;
    }

    TxRig(int rm, int mu_, int rate, int gap, int wlen = 0, DsuThreadPool *pool = nullptr)
        : rate_mult(rm), mu(mu_)
    {
        LteOutputConfig c = out_config(rm, mu_, rate, 1, &sink, pool);
        c.max_gap_zeros = gap;
        c.symbol_hook = hook;
        c.symbol_hook_opaque = this;
        out = lte_output_create_async(&c);
        if (!out)
            return;
        if (wlen)
            lte_output_set_max_write_len(out, wlen);
        mod.n_sc = 12 * rm * 4;
        LteOutputModDesc md{&mod, TestMod::get_level, TestMod::put, nullptr, 0};
        reg = lte_output_add_mod(out, &md);
    }
    void tti(int t, int64_t ts, int start, int n_active, bool next_pad = false)
    {
        LteOutputSlot sl = layout(rate_mult, mu, false, t, start, n_active);
        sl.next_pad = next_pad;
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        lte_output_set_timestamp(out, ts);
        lte_output_subframe(out);
        lte_output_wait(out);
    }
    int64_t written_between(int64_t t0, int64_t t1) const
    {
        int64_t n = 0;
        for (auto &w : sink.writes)
            if (w.ts >= t0 && w.ts < t1)
                n += w.count;
        return n;
    }
    ~TxRig()
    {
        if (reg)
            lte_output_remove_mod(reg);
        if (out)
            lte_output_end(out);
    }
};

TEST(LteOutputWrite, SilentSubframeIsPaddingAndZeros)
{
    TxRig r(16, 0, 30720000, 64);
    ASSERT_NE(r.reg, nullptr);
    r.tti(0, 1000, 0, 0);
    ASSERT_EQ(r.sink.writes.size(), 2u);
    EXPECT_EQ(r.sink.writes[0].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(r.sink.writes[0].ts, 1000);
    EXPECT_EQ(r.sink.writes[0].count, 30720 - 64);
    EXPECT_EQ(r.sink.writes[1].flags, 0);
    EXPECT_EQ(r.sink.writes[1].count, 64);
    ASSERT_EQ(r.sink.subframe_ends.size(), 1u);
    EXPECT_EQ(r.sink.subframe_ends[0], 1000 + 30720);
    EXPECT_EQ(r.hook_calls, 14);
    EXPECT_EQ(r.hook_null, 14);
    EXPECT_EQ(r.mod.put_calls, 0);
}

TEST(LteOutputWrite, LeadingAndTrailingSilence)
{
    TxRig r(4, 0, 7680000, 16);
    r.tti(0, 0, 2, 9);
    // pad, zeros, one write per symbol without a write length (the last
    // with the end of burst), pad, zeros.
    auto &w = r.sink.writes;
    ASSERT_EQ(w.size(), 13u);
    int lead = 2 * 512 + (40 + 36);
    EXPECT_EQ(w[0].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(w[0].count, lead - 16);
    EXPECT_EQ(w[1].count, 16);
    for (int i = 2; i < 10; i++)
        EXPECT_EQ(w[i].flags, 0);
    EXPECT_EQ(w[10].flags, LTE_OUTPUT_WRITE_END_OF_BURST);
    EXPECT_EQ(w[11].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(w[12].count, 16);
    EXPECT_EQ(r.written_between(0, 7680), 7680);
    EXPECT_EQ(r.sink.gaps, 0);
    // The zeros really are zeros, the symbols are not.
    EXPECT_EQ(r.sink.samples[0][lead - 1], Cx(0, 0));
    EXPECT_NE(r.sink.samples[0][lead + 100], Cx(0, 0));
    EXPECT_EQ(r.mod.put_calls, 9);
    EXPECT_EQ(r.hook_calls, 14);
    EXPECT_EQ(r.hook_null, 5);
}

TEST(LteOutputWrite, NextPadWritesNoTrailingZeros)
{
    TxRig r(4, 0, 7680000, 16);
    r.tti(0, 0, 0, 10, true);
    auto &w = r.sink.writes;
    ASSERT_EQ(w.size(), 11u);
    EXPECT_EQ(w[9].flags, LTE_OUTPUT_WRITE_END_OF_BURST);
    EXPECT_EQ(w[10].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(r.written_between(0, 7680), 7680);
}

TEST(LteOutputWrite, ChunksOfMaxWriteLen)
{
    TxRig r(16, 0, 30720000, 64, 1920);
    for (int t = 0; t < 3; t++)
        r.tti(t, (int64_t)t * 30720, 0, 14);
    ASSERT_EQ(r.sink.writes.size(), 48u);
    for (auto &w : r.sink.writes) {
        EXPECT_EQ(w.count, 1920);
        EXPECT_EQ(w.flags, 0);
    }
    // Trailing silence: the last samples before it carry the end of burst.
    r.tti(3, 3 * 30720, 0, 11);
    bool seen_eob = false;
    for (size_t i = 48; i < r.sink.writes.size(); i++) {
        const WriteRec &w = r.sink.writes[i];
        if (w.flags & LTE_OUTPUT_WRITE_PAD) {
            EXPECT_TRUE(seen_eob);
            break;
        }
        EXPECT_LE(w.count, 1920);
        if (w.flags & LTE_OUTPUT_WRITE_END_OF_BURST)
            seen_eob = true;
        else
            EXPECT_EQ(w.count, 1920);
    }
    EXPECT_TRUE(seen_eob);
    EXPECT_EQ(r.sink.gaps, 0);
}

TEST(LteOutputWrite, TimeJumpAndSmallAdjustments)
{
    TxRig r(4, 0, 7680000, 16);
    r.tti(0, 0, 0, 14);
    // 64 samples late: the first sample of the next symbol is repeated.
    r.tti(1, 7680 + 64, 0, 14);
    EXPECT_EQ(r.sink.gaps, 0);
    for (int k = 0; k <= 64; k++)
        EXPECT_EQ(r.sink.samples[0][7680 + k], r.sink.samples[0][7680]);
    EXPECT_NE(r.sink.samples[0][7680 + 65], r.sink.samples[0][7680]);
    size_t before = r.sink.writes.size();
    // 65 samples late: a jump, marked on the next write.
    r.tti(2, 2 * 7680 + 64 + 65, 0, 14);
    ASSERT_GT(r.sink.writes.size(), before);
    EXPECT_EQ(r.sink.writes[before].flags & LTE_OUTPUT_WRITE_DISCONTINUITY,
              LTE_OUTPUT_WRITE_DISCONTINUITY);
    EXPECT_EQ(r.sink.writes[before].ts, 2 * 7680 + 64 + 65);
    for (size_t i = before + 1; i < r.sink.writes.size(); i++)
        EXPECT_EQ(r.sink.writes[i].flags & LTE_OUTPUT_WRITE_DISCONTINUITY, 0);
    // 10 samples early: the oldest unwritten samples are dropped.
    int64_t t3 = 3 * 7680 + 64 + 65 - 10;
    r.tti(3, t3, 0, 14);
    EXPECT_EQ(r.sink.gaps, 0);
    EXPECT_EQ(r.sink.next_ts, t3 + 7680);
    EXPECT_EQ(r.sink.subframe_ends.back(), t3 + 7680);
}

TEST(LteOutputWrite, ResampledSubframeGivesOneMillisecond)
{
    TxRig r(16, 0, 23040000, 64);
    for (int t = 0; t < 4; t++) {
        r.tti(t, (int64_t)t * 23040, 0, t == 2 ? 14 : 10);
        EXPECT_EQ(r.sink.subframe_ends.back(), (int64_t)(t + 1) * 23040 + (t >= 2 ? 0 : 0)) << t;
    }
    EXPECT_EQ(r.sink.gaps, 0);
    // Every subframe that ends silent delivers exactly 23 040 samples.
    EXPECT_EQ(r.written_between(0, 23040), 23040);
    EXPECT_EQ(r.written_between(3 * 23040, 4 * 23040), 23040);
}

TEST(LteOutputWrite, LargeUpsamplingFitsTheBuffers)
{
    // 1.92 MHz inside, 30.72 MHz at the radio: 16 output samples per input.
    TxRig r(1, 0, 30720000, 64, 0);
    ASSERT_NE(r.out, nullptr);
    for (int t = 0; t < 3; t++)
        r.tti(t, (int64_t)t * 30720, 0, 12);
    EXPECT_EQ(r.sink.gaps, 0);
    EXPECT_EQ(r.written_between(30720, 2 * 30720), 30720);
}

TEST(LteOutputWrite, OddUpsamplingFitsTheBuffers)
{
    // 1.92 MHz inside, 71.04 MHz at the radio: 37 outputs per input, whose
    // batches are larger than those of the even factors.
    TxRig r(1, 0, 71040000, 64, 0);
    ASSERT_NE(r.out, nullptr);
    for (int t = 0; t < 2; t++)
        r.tti(t, (int64_t)t * 71040, 0, t == 0 ? 14 : 12);
    EXPECT_EQ(r.sink.gaps, 0);
    EXPECT_EQ(r.written_between(71040, 2 * 71040), 71040);
}

// Each symbol written on its own gives the same samples as the in-order path.
TEST(LteOutputWrite, MultiWriteMatchesInOrder)
{
    auto run = [](bool multi, Sink &sink) {
        LteOutputConfig c = out_config(4, 0, 7680000, 2, &sink, nullptr);
        c.max_gap_zeros = 16;
        c.multi_write = multi;
        sink.n_chan = 2;
        LteOutput *o = lte_output_create_async(&c);
        TestMod m;
        m.n_ant = 2;
        m.n_sc = 300;
        LteOutputModDesc d{&m, nullptr, TestMod::put, nullptr, 0};
        LteOutputMod *r = lte_output_add_mod(o, &d);
        for (int t = 0; t < 3; t++) {
            LteOutputSlot sl = layout(4, 0, false, t, t == 1 ? 2 : 0, t == 1 ? 9 : 14);
            sl.freq_shift_step = 0.01f;
            lte_output_mod_set_subframe(r, &sl);
            m.tti = t;
            lte_output_set_timestamp(o, t * 7680 + (t == 2 ? 3 : 0));
            lte_output_subframe(o);
        }
        lte_output_remove_mod(r);
        lte_output_end(o);
    };
    Sink a, b;
    run(false, a);
    run(true, b);
    EXPECT_EQ(b.gaps, 0);
    for (auto &w : b.writes)
        EXPECT_TRUE(w.flags & LTE_OUTPUT_WRITE_MULTI);
    // 14 + (pad, zeros, 9 symbols, pad, zeros) + 14
    EXPECT_EQ(b.writes.size(), 14u + 13u + 14u);
    ASSERT_EQ(a.samples.size(), 2u);
    ASSERT_EQ(b.samples[1].size(), a.samples[1].size());
    double err = 0;
    for (int c = 0; c < 2; c++)
        for (size_t i = 0; i < a.samples[c].size(); i++)
            err = std::max(err, (double)std::abs(a.samples[c][i] - b.samples[c][i]));
    EXPECT_EQ(err, 0.0);
}

TEST(LteOutputConfigCheck, RefusesBadDimensions)
{
    Sink sink;
    LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
    LteOutputConfig b = c;
    b.n_subband = 5; // beyond the sub-band frequency table
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.max_gap_zeros = 6;
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.mu = 3; // rate_mult 4 is no multiple of 8
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.n_ant = 5;
    b.n_subband = 4;
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.n_ant = 0;
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.n_overlap_scs = 4;
    EXPECT_EQ(lte_output_create_async(&b), nullptr);
    b = c;
    b.n_subband = 4;
    b.n_overlap_scs = 8;
    LteOutput *o = lte_output_create_async(&b);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(lte_output_get_min_symbols(o), 12);
    lte_output_end(o);
}

TEST(LteOutputConfigCheck, ActiveSubCarriersAndSubbandOffsets)
{
    TxRig r(4, 0, 7680000, 0);
    lte_output_add_sc_range(r.out, 1, 0, 6);
    EXPECT_EQ(lte_output_get_min_symbols(r.out), 12);
    TxRig r2(4, 0, 7680000, 0);
    lte_output_add_sc_range(r2.out, 0, -150, 300);
    lte_output_add_sc_range(r2.out, 2, -10, 200); // overlaps: the larger count per sub-carrier
    lte_output_add_sc_range(r2.out, 0, 100, 50);  // twice on the same row counts twice
    EXPECT_EQ(lte_output_get_min_symbols(r2.out), 300 + 40 + 50);
    EXPECT_DEATH(lte_output_add_sc_range(r.out, 0, -257, 2), "sc_start >= -n2");
    EXPECT_EQ(lte_output_get_subband_offset(0, 1, 8, 0, 7680000), 0);
    // e = 512 - 16 = 496 sub-carriers apart, centred on the port.
    EXPECT_EQ(lte_output_get_subband_offset(0, 2, 8, 0, 7680000), -248 * 15000);
    EXPECT_EQ(lte_output_get_subband_offset(1, 2, 8, 0, 7680000), 248 * 15000);
    EXPECT_EQ(lte_output_get_subband_offset(2, 4, 0, 1, 30720000), 512 * 30000);
}

// Two carrier streams on one symbol: the outputs add sample by sample.
TEST(LteOutputMix, StreamsAdd)
{
    auto run = [](bool a, bool b) {
        Sink sink;
        LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
        LteOutput *o = lte_output_create_async(&c);
        TestMod ma, mb;
        ma.n_sc = 300;
        mb.n_sc = 120;
        mb.tti = 77;
        LteOutputModDesc da{&ma, nullptr, TestMod::put, nullptr, 0};
        LteOutputModDesc db{&mb, nullptr, TestMod::put, nullptr, 0.5f};
        LteOutputMod *ra = a ? lte_output_add_mod(o, &da) : nullptr;
        LteOutputMod *rb = b ? lte_output_add_mod(o, &db) : nullptr;
        LteOutputSlot sl = layout(4, 0, false, 0);
        if (ra)
            lte_output_mod_set_subframe(ra, &sl);
        if (rb)
            lte_output_mod_set_subframe(rb, &sl);
        lte_output_set_timestamp(o, 0);
        lte_output_subframe(o);
        if (ra)
            lte_output_remove_mod(ra);
        if (rb)
            lte_output_remove_mod(rb);
        lte_output_end(o);
        return sink.samples[0];
    };
    auto x = run(true, false), y = run(false, true), z = run(true, true);
    ASSERT_EQ(z.size(), 7680u);
    double err = 0;
    for (size_t i = 0; i < z.size(); i++)
        err = std::max(err, (double)std::abs(z[i] - x[i] - y[i]));
    EXPECT_LT(err, 1e-3);
}

// Each symbol's buffer comes with its content flag cleared; what a modulator
// sets there reaches the modulators after it on the same symbol.
struct ContentMod {
    bool setter = false;
    int seen[LTE_OUTPUT_MAX_SYMB] = {};
    int calls[LTE_OUTPUT_MAX_SYMB] = {};
    static void put(void *opaque, LteOutputBuf *b, int symbol, int, LteOutputMod *)
    {
        ContentMod *m = static_cast<ContentMod *>(opaque);
        if (symbol < 0 || symbol >= LTE_OUTPUT_MAX_SYMB)
            return;
        m->seen[symbol] = b->content;
        m->calls[symbol]++;
        if (m->setter && (symbol & 1))
            b->content = 1;
    }
};

TEST(LteOutputMix, ContentFlagPerSymbol)
{
    Sink sink;
    LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
    LteOutput *o = lte_output_create_async(&c);
    ASSERT_NE(o, nullptr);
    ContentMod first, second;
    first.setter = true;
    LteOutputModDesc d1{&first, nullptr, ContentMod::put, nullptr, 0};
    LteOutputModDesc d2{&second, nullptr, ContentMod::put, nullptr, 0};
    LteOutputMod *r1 = lte_output_add_mod(o, &d1);
    LteOutputMod *r2 = lte_output_add_mod(o, &d2);
    LteOutputSlot sl = layout(4, 0, false, 0);
    for (LteOutputMod *r : {r1, r2})
        lte_output_mod_set_subframe(r, &sl);
    for (int sf = 0; sf < 2; sf++) {
        lte_output_set_timestamp(o, 7680 * sf);
        lte_output_subframe(o);
        lte_output_wait(o);
    }
    for (int l = 0; l < sl.n_symb; l++) {
        EXPECT_EQ(first.calls[l], 2) << l;
        EXPECT_EQ(first.seen[l], 0) << l;
        EXPECT_EQ(second.seen[l], l & 1) << l;
    }
    lte_output_remove_mod(r1);
    lte_output_remove_mod(r2);
    lte_output_end(o);
}

TEST(LteOutputPaprClip, LowersPeaksWithinTheErrorBudget)
{
    auto run = [](bool clip, double *papr_db, double *evm) {
        Sink sink;
        LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
        c.papr.enabled = clip;
        c.papr.a_max = 6;
        c.papr.evm_max = 0.08f;
        LteOutput *o = lte_output_create_async(&c);
        TestMod m;
        m.n_sc = 300;
        // Reference amplitude: the clip level sits a_max above the rms of the
        // four times oversampled symbol.
        m.level = (float)std::sqrt(300.0 / (4 * 512));
        LteOutputModDesc d{&m, TestMod::get_level, TestMod::put, nullptr, 0};
        LteOutputMod *r = lte_output_add_mod(o, &d);
        lte_output_add_sc_range(o, 0, -150, 300);
        LteOutputSlot sl = layout(4, 0, false, 0);
        lte_output_mod_set_subframe(r, &sl);
        lte_output_set_timestamp(o, 0);
        lte_output_subframe(o);
        lte_output_remove_mod(r);
        lte_output_end(o);
        double peak = 0, mean = 0;
        for (auto v : sink.samples[0]) {
            peak = std::max(peak, (double)std::norm(v));
            mean += std::norm(v);
        }
        mean /= (double)sink.samples[0].size();
        *papr_db = 10 * std::log10(peak / mean);
        // Error of the body of symbol 1 against its symbols.
        std::vector<Cd> body(512);
        int start = 512 + 40 + 36;
        double e = 0, r0 = 0;
        for (int k = -150; k < 150; k++) {
            Cd acc = 0;
            for (int n = 0; n < 512; n++)
                acc += Cd(sink.samples[0][start + n]) *
                       std::polar(1.0, -2 * M_PI * (double)k * n / 512);
            Cx x = qpsk(0, 1, 0, k);
            e += std::norm(acc / 512.0 - Cd(x));
            r0 += std::norm(x);
        }
        *evm = std::sqrt(e / r0);
    };
    double p0, e0, p1, e1;
    run(false, &p0, &e0);
    run(true, &p1, &e1);
    EXPECT_LT(e0, 1e-5);
    EXPECT_LT(p1, p0 - 2.0);
    EXPECT_LT(e1, 0.1);
}

TEST(LteOutputSecondary, StreamTableRules)
{
    TxRig r(4, 0, 7680000, 0);
    ASSERT_NE(r.reg, nullptr);
    int a = lte_output_add_stream(r.reg, LTE_OST_PRACH, 6144, 1, 0);
    EXPECT_EQ(lte_output_add_stream(r.reg, LTE_OST_PRACH, 6144, 1, 0), a);
    EXPECT_NE(a, lte_output_mod_get_stream(r.reg));
    EXPECT_DEATH(lte_output_add_stream(r.reg, LTE_OST_PRACH, 3072, 1, 0), "fft_len == fft_len");
    EXPECT_DEATH(lte_output_add_stream(r.reg, 2, 6144, 1, 0.5f), "sub_carrier_offset == 0");
    // The main stream and seven secondary ones fill the table.
    for (int id = 2; id < 8; id++)
        lte_output_add_stream(r.reg, id, 1024, 1, 0);
    EXPECT_DEATH(lte_output_add_stream(r.reg, 8, 1024, 1, 0), "n_streams < LTE_OUTPUT_MAX_STREAMS");
    EXPECT_DEATH(lte_output_add_symbol(r.reg, 8, 0, 10, 0, 0, 0), "stream_index");
    lte_output_add_symbol(r.reg, a, 100, 10, 1, 0, 0);
    EXPECT_DEATH(lte_output_add_symbol(r.reg, a, 100, 11, 1, 0, 0), "cp_len == cp_len");
}

// The sub-carrier range a modulator declares while it builds a secondary
// symbol starts from the words it registered and only widens.
TEST(LteOutputSecondary, SubCarrierRangeWidens)
{
    struct RangeMod {
        std::vector<std::pair<int, int>> seen;
        static void put(void *opaque, LteOutputBuf *b, int, int stream, LteOutputMod *)
        {
            if (stream == 0)
                return;
            RangeMod *m = static_cast<RangeMod *>(opaque);
            LteOutputSymb *sy = static_cast<LteOutputSymb *>(b->spare);
            const int steps[][2] = {{10, 5}, {3, 2}, {20, 0}, {14, 10}, {30, 1}};
            for (auto &st : steps) {
                lte_output_symb_extend_range(sy, st[0], st[1]);
                int a, n;
                lte_output_symb_get_range(sy, &a, &n);
                m->seen.push_back({a, n});
            }
        }
    };
    Sink sink;
    LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
    LteOutput *o = lte_output_create_async(&c);
    RangeMod m;
    LteOutputModDesc d{&m, nullptr, RangeMod::put, nullptr, 0};
    LteOutputMod *r = lte_output_add_mod(o, &d);
    int si = lte_output_add_stream(r, LTE_OST_PRACH, 6144, 1, 0);
    lte_output_add_symbol(r, si, 0, 100, 0, 0, 0);    // empty range
    lte_output_add_symbol(r, si, 7000, 100, 0, 8, 4); // [8, 12)
    for (int t = 0; t < 2; t++) {
        LteOutputSlot sl = layout(4, 0, false, t);
        lte_output_mod_set_subframe(r, &sl);
        lte_output_set_timestamp(o, t * 7680);
        lte_output_subframe(o);
    }
    lte_output_remove_mod(r);
    lte_output_end(o);
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(m.seen, (P{{10, 5},
                         {3, 12},
                         {3, 12},
                         {3, 21},
                         {3, 28}, // from empty
                         {8, 7},
                         {3, 12},
                         {3, 12},
                         {3, 21},
                         {3, 28}}));
}

// A long symbol over silent output symbols is not sent; over active ones it
// is, and a modulator removed before it is built is no longer called.
TEST(LteOutputSecondary, OnlyActiveSymbolsCarryIt)
{
    auto run = [](int n_active, bool remove_second, TestMod &m2) {
        Sink sink;
        LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
        LteOutput *o = lte_output_create_async(&c);
        TestMod m;
        m.n_sc = 0;
        m2.n_sc = 0;
        LteOutputModDesc d{&m, nullptr, TestMod::put, nullptr, 0};
        LteOutputModDesc d2{&m2, nullptr, TestMod::put, nullptr, 0};
        LteOutputMod *r = lte_output_add_mod(o, &d);
        LteOutputMod *r2 = lte_output_add_mod(o, &d2);
        for (TestMod *x : {&m, &m2}) {
            x->sec_fft = 6144;
            x->sec_first = 5;
            x->sec_hi = 3;
        }
        m.sec_stream = lte_output_add_stream(r, LTE_OST_PRACH, 6144, 1, 0);
        m2.sec_stream = m.sec_stream;
        lte_output_add_symbol(r, m.sec_stream, 0, 1000, 5, 0, 0);
        lte_output_add_symbol(r2, m.sec_stream, 0, 1000, 5, 0, 0);
        if (remove_second)
            lte_output_remove_mod(r2);
        LteOutputSlot sl = layout(4, 0, false, 0, 0, n_active);
        lte_output_mod_set_subframe(r, &sl);
        if (!remove_second)
            lte_output_mod_set_subframe(r2, &sl);
        lte_output_set_timestamp(o, 0);
        lte_output_subframe(o);
        lte_output_remove_mod(r);
        if (!remove_second)
            lte_output_remove_mod(r2);
        lte_output_end(o);
        double e = 0;
        for (auto v : sink.samples[0])
            e += std::norm(v);
        return std::make_pair(e, m.sec_calls.load());
    };
    TestMod a, b, x;
    auto silent = run(0, false, a);
    EXPECT_EQ(silent.first, 0.0);
    EXPECT_EQ(silent.second, 0);
    auto both = run(14, false, b);
    EXPECT_GT(both.first, 0.0);
    EXPECT_EQ(both.second, 1);
    EXPECT_EQ(b.sec_calls.load(), 1);
    auto one = run(14, true, x);
    EXPECT_EQ(one.second, 1);
    EXPECT_EQ(x.sec_calls.load(), 0);
    // Two users with the same values: four times the energy of one.
    EXPECT_NEAR(both.first / one.first, 4.0, 1e-3);
}

/* ---- Receive stream ---- */

struct RxRig {
    TestDemod dm;
    LteInput *in = nullptr;
    LteInputDemod *reg = nullptr;
    std::vector<int64_t> slot_ts;
    static void on_slot(void *opaque, int64_t ts, CFloat *, int)
    {
        static_cast<RxRig *>(opaque)->slot_ts.push_back(ts);
    }
    RxRig(int rm, int mu, bool ext = false)
    {
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = rm * 1920000;
        ic.rate_mult = rm;
        ic.mu = mu;
        ic.n_ant = 1;
        ic.cp_extended = ext;
        in = lte_input_create_async(&ic);
        LteInputDemodDesc d{};
        d.opaque = this;
        d.slot_start_cb = on_slot;
        reg = lte_input_add_demod(in, &d);
    }
    void push_zeros(int n)
    {
        std::vector<CFloat> z((size_t)n, CFloat{0, 0});
        const CFloat *p = z.data();
        lte_input_push_samples(in, &p, n);
    }
    ~RxRig()
    {
        lte_input_end(in);
    }
};

TEST(LteInputTiming, SlotLengthsAndDriftSteps)
{
    RxRig r(16, 0);
    r.push_zeros(4 * 30720 + 10);
    ASSERT_GE(r.slot_ts.size(), 5u);
    for (size_t i = 1; i < r.slot_ts.size(); i++)
        EXPECT_EQ(r.slot_ts[i] - r.slot_ts[i - 1], 30720);
    // One drift step (C / 4 = 4 samples) per slot.
    lte_input_set_drift_tracking(r.in, 1);
    lte_input_set_drift(r.in, 4.0 / 30720 * 1e6);
    EXPECT_NEAR(lte_input_get_drift(r.in), 4.0 / 30720 * 1e6, 1e-3);
    r.slot_ts.clear();
    r.push_zeros(4 * 30720);
    ASSERT_GE(r.slot_ts.size(), 3u);
    for (size_t i = 1; i < r.slot_ts.size(); i++)
        EXPECT_EQ(r.slot_ts[i] - r.slot_ts[i - 1], 30720 - 4);
    // Far beyond 32 steps per slot: clamped.
    lte_input_set_drift(r.in, 1000.0 * 4.0 / 30720 * 1e6);
    r.slot_ts.clear();
    r.push_zeros(4 * 30720);
    ASSERT_GE(r.slot_ts.size(), 3u);
    EXPECT_EQ(r.slot_ts.back() - r.slot_ts[r.slot_ts.size() - 2], 30720 - 32 * 4);
    lte_input_reset_time(r.in);
    EXPECT_EQ(lte_input_get_drift(r.in), 0.0);
}

TEST(LteInputTiming, NrSlotsCarryTheLongPrefixEveryHalfSubframe)
{
    // mu = 2 at 30.72 MHz: slots 0 and 2 of a subframe are rate_mult longer.
    RxRig r(16, 2);
    r.push_zeros(2 * 30720);
    ASSERT_GE(r.slot_ts.size(), 8u);
    std::vector<int64_t> d;
    for (size_t i = 1; i < 5; i++)
        d.push_back(r.slot_ts[i] - r.slot_ts[i - 1]);
    EXPECT_EQ(d, (std::vector<int64_t>{7688, 7672, 7688, 7672}));
    // Extended prefix: 12 symbols of 256 + 512/4... all equal.
    RxRig x(16, 2, true);
    x.push_zeros(30720);
    ASSERT_GE(x.slot_ts.size(), 3u);
    EXPECT_EQ(x.slot_ts[2] - x.slot_ts[1], 7680);
}

TEST(LteInputTiming, TimeOffsetAndMessagesAtSlotEnd)
{
    RxRig r(4, 0);
    static int calls;
    calls = 0;
    int v = 42;
    ASSERT_EQ(lte_input_post_msg(
                      r.in, [](LteInput *, void *data) { calls += *static_cast<int *>(data); }, &v,
                      sizeof(v)),
              0);
    lte_input_set_time_offset(r.in, 5);
    r.push_zeros(3 * 7680);
    EXPECT_EQ(calls, 42);
    ASSERT_GE(r.slot_ts.size(), 3u);
    // Moved back by 5 samples at the first slot end.
    EXPECT_EQ(r.slot_ts[1] - r.slot_ts[0], 7680 + 5);
    EXPECT_EQ(r.slot_ts[2] - r.slot_ts[1], 7680);
}

struct SyncDemod {
    int consumed = 0;
    int symbols = 0;
    static int sync(void *opaque, const CFloat *const *, int, int count)
    {
        SyncDemod *d = static_cast<SyncDemod *>(opaque);
        int n = std::min(count, 1000);
        d->consumed += n;
        return n;
    }
    static void symbol(void *opaque, CFloat *, int, int)
    {
        static_cast<SyncDemod *>(opaque)->symbols++;
    }
};

TEST(LteInputSync, SearchThenSymbols)
{
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic);
    SyncDemod sd;
    LteInputDemodDesc d{};
    d.opaque = &sd;
    d.sync_cb = SyncDemod::sync;
    d.symbol_cb = SyncDemod::symbol;
    lte_input_add_demod(in, &d);
    std::vector<CFloat> z(5000, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(in, &p, 5000);
    EXPECT_EQ(sd.consumed, 5000);
    EXPECT_EQ(sd.symbols, 0);
    EXPECT_EQ(lte_input_get_timestamp(in), 5000);
    lte_input_sync_start(in, 0, 100);
    lte_input_push_samples(in, &p, 100 + 1920);
    EXPECT_EQ(sd.consumed, 5000);
    EXPECT_EQ(sd.symbols, 14);
    lte_input_request_resync(in);
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(sd.symbols, 28);
    EXPECT_EQ(sd.consumed, 5000); // the resync applies at the slot end
    lte_input_push_samples(in, &p, 500);
    EXPECT_EQ(sd.consumed, 5500);
    lte_input_end(in);
}

TEST(LteInputSync, ReleasedSymbolsAreNotTransformed)
{
    struct Rel {
        LteInput *in;
        int nulls = 0, full = 0;
        static void start(void *o, int64_t, CFloat *, int)
        {
            lte_input_release_symbols(static_cast<Rel *>(o)->in, 0x3FFF);
        }
        static void sym(void *o, CFloat *b, int, int)
        {
            (b ? static_cast<Rel *>(o)->full : static_cast<Rel *>(o)->nulls)++;
        }
    } rel;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    rel.in = lte_input_create_async(&ic);
    LteInputDemodDesc d{};
    d.opaque = &rel;
    d.slot_start_cb = Rel::start;
    d.symbol_cb = Rel::sym;
    lte_input_add_demod(rel.in, &d);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(rel.in, &p, 1920);
    EXPECT_EQ(rel.nulls, 14);
    EXPECT_EQ(rel.full, 0);
    lte_input_end(rel.in);
}

TEST(LteInputConfigCheck, RefusesBadDimensions)
{
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 7680000;
    ic.rate_mult = 4;
    ic.n_ant = 1;
    LteInputConfig b = ic;
    b.n_subband = 5;
    EXPECT_EQ(lte_input_create_async(&b), nullptr);
    b = ic;
    b.mu = 3;
    EXPECT_EQ(lte_input_create_async(&b), nullptr);
    b = ic;
    b.n_ant = 0;
    EXPECT_EQ(lte_input_create_async(&b), nullptr);
    b = ic;
    b.n_ant = 9;
    b.n_subband = 2;
    EXPECT_EQ(lte_input_create_async(&b), nullptr);
    b = ic;
    b.sample_rate = 30720000 * 4; // a large down-sampling ratio: buffers follow it
    LteInput *in = lte_input_create_async(&b);
    ASSERT_NE(in, nullptr);
    std::vector<CFloat> z(30720 * 4, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(in, &p, (int)z.size());
    EXPECT_GT(lte_input_get_timestamp(in), 7000);
    lte_input_end(in);
    b = ic;
    b.sample_rate = 1920000; // up-sampling by 4 from the radio rate
    in = lte_input_create_async(&b);
    ASSERT_NE(in, nullptr);
    std::vector<CFloat> z2(3000, CFloat{0, 0});
    p = z2.data();
    lte_input_push_samples(in, &p, (int)z2.size());
    EXPECT_GT(lte_input_get_timestamp(in), 11000);
    lte_input_end(in);
}

/* ---- Multi-read mode ---- */

// A radio whose antenna row reads as 1 everywhere and whose extra read
// channel as 5; reads that touch [fail0, fail1) fail.
struct OnesRadio {
    int64_t fail0 = -1, fail1 = -1;
    std::atomic<int> reads{0};
    static int read(void *opaque, CFloat *const *dst, int count, int64_t ts)
    {
        OnesRadio *r = static_cast<OnesRadio *>(opaque);
        r->reads++;
        if (ts < r->fail1 && ts + count > r->fail0)
            return -1;
        for (int k = 0; k < count; k++) {
            dst[0][k] = CFloat{1, 0};
            dst[1][k] = CFloat{5, 0};
        }
        return count;
    }
};

struct OnesDemod {
    std::mutex mu;
    std::vector<int> nulls;
    std::vector<Cx> dc; // DC bin of every symbol received
    std::vector<Cx> long_dc;
    int sync_calls = 0, sync_bad = 0;
    static void symbol(void *opaque, CFloat *buf, int stride, int index)
    {
        OnesDemod *d = static_cast<OnesDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        if (!buf)
            d->nulls.push_back(index);
        else
            d->dc.push_back(to_cx(buf[stride / 2]));
    }
    static void long_symbol(void *opaque, CFloat *buf, int stride, int64_t, int, LteInputDemod *)
    {
        OnesDemod *d = static_cast<OnesDemod *>(opaque);
        std::lock_guard<std::mutex> g(d->mu);
        d->long_dc.push_back(to_cx(buf[stride / 2]));
    }
    static int sync(void *opaque, const CFloat *const *p, int offset, int count)
    {
        OnesDemod *d = static_cast<OnesDemod *>(opaque);
        d->sync_calls++;
        for (int k = 0; k < count; k++)
            if (p[0][offset + k].re != 1.0f || p[1][offset + k].re != 5.0f)
                d->sync_bad++;
        return count;
    }
};

// The jobs read each symbol themselves; a failed read loses that symbol
// (NULL to the demodulators, zeros in a long symbol), nothing else. Only the
// antenna rows of the read channels are transformed.
TEST(LteInputMultiRead, FailedReadLosesOneSymbol)
{
    for (int threads : {0, 3}) {
        PoolPtr pool = make_pool(threads);
        OnesRadio radio;
        // Symbol 8 of the first subframe at 1.92 MHz: [1098, 1235).
        radio.fail0 = 1100;
        radio.fail1 = 1101;
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = 1920000;
        ic.rate_mult = 1;
        ic.n_ant = 1;
        ic.n_read_chan = 2;
        ic.multi_read_samples = OnesRadio::read;
        ic.opaque = &radio;
        ic.pool = pool.get();
        ic.prach_pool = pool.get();
        LteInput *in = lte_input_create_async(&ic);
        ASSERT_NE(in, nullptr);
        OnesDemod od;
        LteInputDemodDesc d{};
        d.opaque = &od;
        d.symbol_cb = OnesDemod::symbol;
        d.long_symbol_cb = OnesDemod::long_symbol;
        LteInputDemod *reg = lte_input_add_demod(in, &d);
        int si = lte_input_add_stream(reg, LTE_IST_PRACH, 1536, 1, 1, 1, 0, 0);
        lte_input_add_symbol(reg, si, 1000, 0, 1, 9, -10, 20);
        for (int k = 0; k < 8; k++)
            lte_input_push_samples(in, nullptr, 480);
        lte_input_stop(in);
        EXPECT_EQ(od.nulls, std::vector<int>{8});
        ASSERT_EQ(od.dc.size(), 27u);
        for (Cx v : od.dc)
            EXPECT_NEAR(std::abs(v - Cx(128, 0)), 0, 1e-3);
        ASSERT_EQ(od.long_dc.size(), 1u);
        // 1536 ones less the 137 samples of the lost symbol.
        EXPECT_NEAR(std::abs(od.long_dc[0] - Cx(1536 - 137, 0)), 0, 1e-2);
        EXPECT_GE(radio.reads.load(), 28);
        lte_input_end(in);
    }
    // Synchronisation search: the stream reads for it.
    OnesRadio radio;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    ic.n_read_chan = 2;
    ic.multi_read_samples = OnesRadio::read;
    ic.opaque = &radio;
    LteInput *in = lte_input_create_async(&ic);
    OnesDemod od;
    LteInputDemodDesc d{};
    d.opaque = &od;
    d.sync_cb = OnesDemod::sync;
    lte_input_add_demod(in, &d);
    lte_input_push_samples(in, nullptr, 1000);
    EXPECT_EQ(lte_input_get_timestamp(in), 1000);
    EXPECT_GE(od.sync_calls, 1000 / 144);
    EXPECT_EQ(od.sync_bad, 0);
    lte_input_end(in);
    // Refused: another radio rate, fewer read channels than antennas.
    ic.sample_rate = 3840000;
    EXPECT_EQ(lte_input_create_async(&ic), nullptr);
    ic.sample_rate = 1920000;
    ic.n_ant = 2;
    ic.n_read_chan = 1;
    EXPECT_EQ(lte_input_create_async(&ic), nullptr);
}

// Without pools every job runs in the pushing thread: callbacks that call
// the stream's setters must not find its lock held.
TEST(LteInputCallbacks, SettersFromCallbacksWithoutPool)
{
    struct Cb {
        LteInput *in = nullptr;
        int longs = 0, ends = 0;
        static void long_symbol(void *o, CFloat *, int, int64_t, int, LteInputDemod *)
        {
            Cb *c = static_cast<Cb *>(o);
            lte_input_set_freq_offset(c->in, 0.0f);
            c->longs++;
        }
        static void slot_end(void *o)
        {
            Cb *c = static_cast<Cb *>(o);
            lte_input_set_time_offset(c->in, 0);
            lte_input_set_drift_tracking(c->in, 0);
            c->ends++;
        }
    } cb;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    cb.in = lte_input_create_async(&ic);
    ASSERT_NE(cb.in, nullptr);
    LteInputDemodDesc d{};
    d.opaque = &cb;
    d.long_symbol_cb = Cb::long_symbol;
    d.slot_end_cb = Cb::slot_end;
    LteInputDemod *reg = lte_input_add_demod(cb.in, &d);
    int si = lte_input_add_stream(reg, 2, 1536, 1, 1, 1, 0, 0);
    lte_input_add_symbol(reg, si, 500, 0, 1, 0, -6, 12);
    std::vector<CFloat> z(3840, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(cb.in, &p, (int)z.size());
    EXPECT_EQ(cb.longs, 1);
    EXPECT_EQ(cb.ends, 2);
    lte_input_end(cb.in);
}

/* ---- Drift tracking against a transmitter that runs slow ---- */

// The transmitter repeats one sample per subframe (its timestamps run one
// sample ahead each time); the receiver follows with one drift step per slot.
double
drift_run(bool tracking)
{
    const int rm = 1, n_sc = 72, n_tti = 40;
    Radio radio;
    EXPECT_TRUE(radio.open("{}", 1, 1920000));
    Sink sink;
    sink.trx = radio.s;
    LteOutputConfig oc = out_config(rm, 0, 1920000, 1, &sink, nullptr);
    LteOutput *out = lte_output_create_async(&oc);
    TestMod mod;
    mod.n_sc = n_sc;
    LteOutputModDesc md{&mod, nullptr, TestMod::put, nullptr, 0};
    LteOutputMod *reg = lte_output_add_mod(out, &md);

    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = rm;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic);
    TestDemod dm;
    dm.n_sc = n_sc;
    dm.fft_len = dm.width = 128;
    for (int t = 0; t < n_tti + 2; t++)
        dm.slot_starts.push_back((int64_t)t * 1921);
    LteInputDemodDesc dd = demod_desc(&dm, 0);
    lte_input_add_demod(in, &dd);
    // One sample per slot, backwards: -1 drift step.
    double ppm = -1.0 / 1920 * 1e6;
    lte_input_set_drift(in, ppm);
    EXPECT_NEAR(lte_input_get_drift(in), ppm, 1e-6 * std::fabs(ppm));
    lte_input_set_drift_tracking(in, tracking);
    for (int t = 0; t < n_tti + 1; t++) {
        LteOutputSlot sl = layout(rm, 0, false, t);
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        lte_output_set_timestamp(out, (int64_t)t * 1921);
        lte_output_subframe(out);
        if (t == 0)
            continue;
        auto rx = radio.read(1, 1921);
        push(in, rx, 1921);
    }
    lte_input_stop(in);
    double err = 0, ref = 0;
    for (int t = 1; t < n_tti; t++)
        for (int l = 0; l < 14; l++) {
            auto it = dm.got.find({t, l});
            if (it == dm.got.end())
                return 1e9;
            for (int k = 0; k < n_sc; k++) {
                Cx x = qpsk(t, l, 0, -n_sc / 2 + k);
                err += std::norm(it->second[k] - x);
                ref += std::norm(x);
            }
        }
    lte_output_remove_mod(reg);
    lte_output_end(out);
    lte_input_end(in);
    return std::sqrt(err / ref);
}

TEST(LteInputDrift, TrackingFollowsAClockOffset)
{
    EXPECT_LT(drift_run(true), 1e-4);
    // Without tracking the windows slide out of the prefixes.
    EXPECT_GT(drift_run(false), 0.3);
}

/* ---- Long symbols of a secondary stream ---- */

struct LongCase {
    const char *name;
    int fft_len;
    int cp;
    int n_rep;
    float offset;
    int cyclic_shift;
    int large;
};

class LongSymbols : public ::testing::TestWithParam<LongCase>
{
};

struct LongDemod {
    std::vector<CFloat> buf;
    int stride = 0;
    int64_t value = -1;
    int calls = 0;
    int reps = 1;
    static void cb(void *opaque, CFloat *b, int stride, int64_t value, int, LteInputDemod *)
    {
        LongDemod *d = static_cast<LongDemod *>(opaque);
        d->calls++;
        d->stride = stride;
        d->value = value;
        d->buf.assign(b, b + (size_t)stride * d->reps);
    }
};

TEST_P(LongSymbols, GatheredAndTransformed)
{
    const LongCase &c = GetParam();
    const int rm = 16, n_sc = 139, first = -70;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = rm * 1920000;
    ic.rate_mult = rm;
    ic.n_ant = 1;
    PoolPtr pool = make_pool(2);
    ic.pool = pool.get();
    ic.prach_pool = pool.get();
    LteInput *in = lte_input_create_async(&ic);
    LongDemod ld;
    ld.reps = c.n_rep;
    LteInputDemodDesc d{};
    d.opaque = &ld;
    d.long_symbol_cb = LongDemod::cb;
    LteInputDemod *reg = lte_input_add_demod(in, &d);
    int si = lte_input_add_stream(reg, LTE_IST_PRACH, c.fft_len, 1, 2, 1, c.offset, c.large);
    int64_t start = 30720 + 1000 + c.cp;
    lte_input_add_symbol(reg, si, start, c.cyclic_shift, c.n_rep, 1234, first, n_sc);

    // The preamble: sum_k X[k] e^(j 2 pi (k + offset) (t - start) / N), prefix included.
    std::vector<Cd> X(n_sc);
    for (int k = 0; k < n_sc; k++)
        X[k] = Cd(qpsk(9, 0, 0, k));
    int64_t len = 3 * 30720;
    std::vector<CFloat> sig((size_t)len, CFloat{0, 0});
    int N = c.fft_len;
    std::vector<Cd> tw(N);
    for (int n = 0; n < N; n++)
        tw[n] = std::polar(1.0, 2 * M_PI * n / N);
    for (int64_t t = start - c.cp; t < start + (int64_t)c.n_rep * N; t++) {
        int64_t u = t - start;
        Cd acc = 0;
        for (int k = 0; k < n_sc; k++) {
            int64_t m = (((first + k) * u) % N + N) % N;
            acc += X[k] * tw[m];
        }
        acc *= std::polar(1.0, 2 * M_PI * c.offset * (double)u / N);
        sig[t] = CFloat{(float)acc.real(), (float)acc.imag()};
    }
    const CFloat *p = sig.data();
    for (int64_t off = 0; off < len; off += 3000) {
        const CFloat *q = p + off;
        lte_input_push_samples(in, &q, (int)std::min<int64_t>(3000, len - off));
    }
    lte_input_stop(in);
    ASSERT_EQ(ld.calls, 1);
    EXPECT_EQ(ld.value, 1234);
    const void *perm = nullptr;
    int pk = lte_input_get_fft_perm(reg, si, &perm);
    EXPECT_EQ(pk, c.large ? 1 : 0);
    double err = 0, ref = 0;
    for (int r = 0; r < c.n_rep; r++)
        for (int k = 0; k < n_sc; k++) {
            int sc = first + k;
            size_t idx;
            if (pk == 1)
                idx = static_cast<const uint16_t *>(perm)[(sc + N) % N];
            else
                idx = (size_t)(sc + N / 2);
            Cd y = Cd(to_cx(ld.buf[(size_t)r * ld.stride + idx])) / (double)N;
            // A window rotated by the cyclic shift: a linear phase.
            Cd want = X[k] * std::polar(1.0, 2 * M_PI * sc * c.cyclic_shift / N);
            err += std::norm(y - want);
            ref += std::norm(want);
        }
    EXPECT_LT(std::sqrt(err / ref), 1e-3);
    lte_input_end(in);
}

const LongCase long_cases[] = {
        {"one", 24576, 3168, 1, 0, 0, 0},
        {"two_reps_offset_shift", 24576, 3168, 2, 0.5f, 839, 0},
        {"short_fft", 4096, 1024, 2, 0, 17, 0},
        {"large_fft", 24576, 3168, 1, 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, LongSymbols, ::testing::ValuesIn(long_cases),
                         [](const testing::TestParamInfo<LongCase> &i) {
                             return std::string(i.param.name);
                         });

// Long symbols registered while the stream searches for synchronisation
// (late ones, already under way, and ones starting just ahead) can never be
// completed: each is handed to its users as NULL, in start order, as soon as
// the timestamp passes its start, so that the gathering list stays bounded
// however long the search lasts. After synchronisation they are gathered
// again.
struct LateLong {
    std::mutex mu;
    std::vector<int64_t> values; // delivery order
    int nulls = 0, full = 0;
    static void cb(void *opaque, CFloat *b, int, int64_t value, int, LteInputDemod *)
    {
        LateLong *l = static_cast<LateLong *>(opaque);
        std::lock_guard<std::mutex> g(l->mu);
        l->values.push_back(value);
        (b ? l->full : l->nulls)++;
    }
    int delivered()
    {
        std::lock_guard<std::mutex> g(mu);
        return (int)values.size();
    }
};

class LongSymbolLife : public ::testing::TestWithParam<int>
{
};

TEST_P(LongSymbolLife, DroppedWhileSearchingAreReleasedAtOnce)
{
    const int threads = GetParam(), sf = 1920, fft = 1536, slots = 300;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = sf * 1000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    PoolPtr pool = threads ? make_pool(threads) : PoolPtr();
    ic.pool = pool.get();
    ic.prach_pool = pool.get();
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    SyncDemod sd;
    LteInputDemodDesc sdd{};
    sdd.opaque = &sd;
    sdd.sync_cb = SyncDemod::sync;
    lte_input_add_demod(in, &sdd);
    LateLong ll;
    LteInputDemodDesc d{};
    d.opaque = &ll;
    d.long_symbol_cb = LateLong::cb;
    LteInputDemod *reg = lte_input_add_demod(in, &d);
    int si = lte_input_add_stream(reg, LTE_IST_PRACH, fft, 1, 2, 1, 0.0f, 0);
    std::vector<CFloat> z((size_t)sf, CFloat{0, 0});
    const CFloat *p = z.data();
    int64_t registered = 0;
    int most_pending = 0;
    for (int i = 0; i < slots; i++) {
        int64_t ts = lte_input_get_timestamp(in);
        // One already under way, one starting within the samples pushed next.
        lte_input_add_symbol(reg, si, ts - 500, 0, 2, 2 * i, -70, 139);
        lte_input_add_symbol(reg, si, ts + 700, 0, 2, 2 * i + 1, -70, 139);
        registered += 2;
        lte_input_push_samples(in, &p, sf);
        lte_input_stop(in); // waits for the long-symbol jobs
        most_pending = std::max(most_pending, (int)(registered - ll.delivered()));
    }
    EXPECT_LE(most_pending, 1);
    EXPECT_EQ(ll.delivered(), registered);
    EXPECT_EQ(ll.nulls, registered);
    // Each exactly once; without a pool also in start order (the jobs of a
    // pool may finish in any order).
    std::vector<int64_t> v = ll.values;
    if (threads)
        std::sort(v.begin(), v.end());
    for (int i = 0; i < (int)v.size(); i++)
        ASSERT_EQ(v[i], i);

    // Synchronised again: a long symbol inside the time taken is gathered.
    lte_input_sync_start(in, 0, 0);
    int64_t ts = lte_input_get_timestamp(in);
    lte_input_add_symbol(reg, si, ts + 300, 0, 2, 9999, -70, 139);
    for (int i = 0; i < 3; i++)
        lte_input_push_samples(in, &p, sf);
    lte_input_stop(in);
    EXPECT_EQ(ll.full, 1);
    EXPECT_EQ(ll.values.back(), 9999);
    lte_input_end(in);
}

INSTANTIATE_TEST_SUITE_P(Streams, LongSymbolLife, ::testing::Values(0, 3),
                         [](const testing::TestParamInfo<int> &i) {
                             return i.param ? std::string("pool") : std::string("inline");
                         });

// A removed demodulator is no longer called for the long symbols still
// gathering: one it shared keeps its other user, one it alone waited for is
// released at once.
TEST(LongSymbolLifeRemove, RemovedUserIsForgotten)
{
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    LateLong a, b;
    LteInputDemodDesc da{}, db{};
    da.opaque = &a;
    da.long_symbol_cb = LateLong::cb;
    db.opaque = &b;
    db.long_symbol_cb = LateLong::cb;
    LteInputDemod *ra = lte_input_add_demod(in, &da);
    LteInputDemod *rb = lte_input_add_demod(in, &db);
    int si = lte_input_add_stream(ra, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0);
    ASSERT_EQ(lte_input_add_stream(rb, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0), si);
    lte_input_add_symbol(ra, si, 400, 0, 1, 1, -70, 139); // shared
    lte_input_add_symbol(rb, si, 400, 0, 1, 2, -70, 139);
    lte_input_add_symbol(ra, si, 2400, 0, 1, 3, -70, 139); // a alone
    lte_input_add_symbol(rb, si, 4400, 0, 1, 4, -70, 139); // b alone
    lte_input_remove_demod(ra);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    for (int i = 0; i < 4; i++)
        lte_input_push_samples(in, &p, 1920);
    lte_input_stop(in);
    EXPECT_TRUE(a.values.empty());
    EXPECT_EQ(b.values, (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(b.full, 2);
    lte_input_end(in);
}

// A stream that loses its synchronisation demodulator while searching drops
// the samples (its timestamp still advances) until it is synchronised again.
TEST(LteInputSync, SearchWithoutItsDemodulatorDropsSamples)
{
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic);
    SyncDemod sd;
    LteInputDemodDesc d{};
    d.opaque = &sd;
    d.sync_cb = SyncDemod::sync;
    LteInputDemod *sreg = lte_input_add_demod(in, &d);
    SyncDemod other;
    LteInputDemodDesc od{};
    od.opaque = &other;
    od.symbol_cb = SyncDemod::symbol;
    lte_input_add_demod(in, &od);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(in, &p, 1000);
    lte_input_remove_demod(sreg);
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(sd.consumed, 1000);
    EXPECT_EQ(other.symbols, 0);
    EXPECT_EQ(lte_input_get_timestamp(in), 2920);
    lte_input_sync_start(in, 0, 0);
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(other.symbols, 14);
    lte_input_end(in);
}

/* ---- One TTI of time samples against numpy ---- */

// The OFDM baseband signal computed from its definition (TS 36.211 5.6 with
// the half sub-carrier shift of the uplink, TS 38.211 5.3.1), plus an
// optional long symbol of a secondary stream (its own sub-carrier spacing
// fs / Ns, a prefix of cp samples, starting at sample s0), all under the
// stream's own continuous frequency shift e^(j 2 pi f t).
const char numpy_script[] = R"PY(
import sys
try:
    import numpy as np
except ImportError:
    sys.exit(3)
# One case a line: name dir fs mu offset shift n_sc cp,cp,... [Ns,s0,cp,first,n]
for line in open(sys.argv[1]):
    a = line.split()
    name, d, fs, mu, off, fsh, nsc = a[0], a[1], float(a[2]), int(a[3]), float(a[4]), float(a[5]), int(a[6])
    cps = [int(v) for v in a[7].split(',')]
    X = np.fromfile(d + '/x.bin', dtype=np.complex64).astype(np.complex128).reshape(len(cps), nsc)
    out = np.fromfile(d + '/out.bin', dtype=np.complex64).astype(np.complex128)
    df = 15e3 * 2 ** mu
    N = int(round(fs / df))
    Ts = 1.0 / fs
    k = np.arange(nsc) - nsc // 2
    ref = []
    for l, cp in enumerate(cps):
        t = np.arange(N + cp) * Ts
        ref.append(np.exp(2j * np.pi * np.outer(t - cp * Ts, (k + off) * df)) @ X[l])
    ref = np.concatenate(ref)
    if len(a) > 8:
        Ns, s0, scp, first, n2 = [int(v) for v in a[8].split(',')]
        Xs = np.fromfile(d + '/xs.bin', dtype=np.complex64).astype(np.complex128)
        n = np.arange(s0, s0 + scp + Ns)
        ks = first + np.arange(n2)
        ref[n] += np.exp(2j * np.pi * np.outer(n - s0 - scp, ks) / Ns) @ Xs
    ref = ref * np.exp(2j * np.pi * fsh * np.arange(len(ref)) * Ts)
    if len(out) < len(ref):
        print(name, 'short', len(out), len(ref))
        continue
    err = np.max(np.abs(out[:len(ref)] - ref)) / np.sqrt(np.mean(np.abs(ref) ** 2))
    print(name, '%.9g' % err)
)PY";

struct NumpyCase {
    const char *name;
    int rate_mult, mu;
    bool ext;
    float offset;
    double shift_hz;
    int n_sc;
    int n_tti;
    int sec_mult; // secondary stream of sec_mult x fft_len (0: none)
    int sec_start, sec_cp;
    bool sec_two_users; // two modulators share the long symbol's sub-carriers
};

// Runs one case through a transmit stream and leaves its symbols and output
// in @p d. @return its line of the reference script's case list
std::string
numpy_case(const NumpyCase &c, const std::string &d)
{
    int fs = c.rate_mult * 1920000;
    Sink sink;
    LteOutputConfig oc = out_config(c.rate_mult, c.mu, fs, 1, &sink, nullptr);
    LteOutput *out = lte_output_create_async(&oc);
    EXPECT_NE(out, nullptr);
    if (!out)
        return "";
    TestMod mod, mod2;
    mod.n_sc = c.n_sc;
    mod2.n_sc = 0;
    LteOutputModDesc md{&mod, nullptr, TestMod::put, nullptr, c.offset};
    LteOutputModDesc md2{&mod2, nullptr, TestMod::put, nullptr, c.offset};
    LteOutputMod *reg = lte_output_add_mod(out, &md);
    LteOutputMod *reg2 = c.sec_two_users ? lte_output_add_mod(out, &md2) : nullptr;
    int fft_len = (c.rate_mult >> c.mu) * 128, Ns = c.sec_mult * fft_len;
    // Off the main grid on purpose: first sub-carrier -37 of the long symbol.
    const int sec_first = -37, n_sec = 139;
    if (c.sec_mult) {
        for (TestMod *m : {&mod, &mod2}) {
            m->sec_fft = Ns;
            m->sec_first = sec_first;
        }
        mod.sec_hi = c.sec_two_users ? 70 : n_sec;
        mod2.sec_lo = 70;
        mod2.sec_hi = n_sec;
        mod.sec_stream = lte_output_add_stream(reg, LTE_OST_PRACH, Ns, 1, 0);
        lte_output_add_symbol(reg, mod.sec_stream, c.sec_start, c.sec_cp, 777, 0, 0);
        if (reg2) {
            mod2.sec_stream = lte_output_add_stream(reg2, LTE_OST_PRACH, Ns, 1, 0);
            EXPECT_EQ(mod2.sec_stream, mod.sec_stream);
            lte_output_add_symbol(reg2, mod.sec_stream, c.sec_start, c.sec_cp, 777, 0, 0);
        }
    }
    std::vector<LteOutputSlot> sls;
    int64_t ts = 0;
    for (int t = 0; t < c.n_tti; t++) {
        LteOutputSlot sl = layout(c.rate_mult, c.mu, c.ext, t);
        sl.freq_shift_step = (float)(2 * M_PI * c.shift_hz / fs);
        lte_output_mod_set_subframe(reg, &sl);
        if (reg2)
            lte_output_mod_set_subframe(reg2, &sl);
        mod.tti = 3 + t;
        lte_output_set_timestamp(out, ts);
        lte_output_subframe(out);
        for (int l = 0; l < sl.n_symb; l++)
            ts += fft_len + sl.cp_len[l];
        sls.push_back(sl);
    }
    if (c.sec_mult) {
        // Built once, by each of its users, though it spans several TTIs.
        EXPECT_EQ(mod.sec_calls.load(), 1);
        EXPECT_EQ(mod2.sec_calls.load(), c.sec_two_users ? 1 : 0);
    }
    lte_output_remove_mod(reg);
    if (reg2)
        lte_output_remove_mod(reg2);
    lte_output_end(out);

    {
        std::ofstream fx(d + "/x.bin", std::ios::binary);
        for (int t = 0; t < c.n_tti; t++)
            for (int l = 0; l < sls[t].n_symb; l++)
                for (int k = 0; k < c.n_sc; k++) {
                    Cx x = qpsk(3 + t, l, 0, -c.n_sc / 2 + k);
                    fx.write(reinterpret_cast<const char *>(&x), sizeof(x));
                }
        std::ofstream fs2(d + "/xs.bin", std::ios::binary);
        for (int k = 0; k < n_sec; k++) {
            Cx x = sec_value(777, 0, k);
            fs2.write(reinterpret_cast<const char *>(&x), sizeof(x));
        }
        std::ofstream fo(d + "/out.bin", std::ios::binary);
        fo.write(reinterpret_cast<const char *>(sink.samples[0].data()),
                 (std::streamsize)(sink.samples[0].size() * sizeof(Cx)));
    }
    std::string cps;
    for (const LteOutputSlot &sl : sls)
        for (int l = 0; l < sl.n_symb; l++) {
            if (!cps.empty())
                cps.push_back(',');
            cps.append(std::to_string(sl.cp_len[l]));
        }
    std::string sec;
    if (c.sec_mult)
        sec = " " + std::to_string(Ns) + "," + std::to_string(c.sec_start) + "," +
              std::to_string(c.sec_cp) + "," + std::to_string(sec_first) + "," +
              std::to_string(n_sec);
    char head[256];
    snprintf(head, sizeof(head), "%s %s %d %d %.9g %.17g %d ", c.name, d.c_str(), fs, c.mu,
             (double)c.offset, c.shift_hz, c.n_sc);
    return head + cps + sec + "\n";
}

const NumpyCase numpy_cases[] = {
        {"lte_dl_5mhz", 4, 0, false, 0, 0, 300, 1, 0, 0, 0, false},
        {"lte_ul_7k5_mixed", 4, 0, false, 0.5f, 1.0e6, 300, 1, 0, 0, 0, false},
        {"lte_ext_cp", 8, 0, true, 0, -250e3, 600, 1, 0, 0, 0, false},
        {"nr_30khz_mixed", 8, 1, false, 0, 2.5e6, 264, 1, 0, 0, 0, false},
        {"nr_60khz_ext", 16, 2, true, 0, 0, 300, 1, 0, 0, 0, false},
        // A long symbol starting inside a symbol, shared by two modulators.
        {"lte5_sec_two_users", 4, 0, false, 0, 0, 300, 1, 12, 1000, 500, true},
        // A long symbol that spans two subframes, under the frequency shift.
        {"lte1_4_sec_two_subframes", 1, 0, false, 0, 300e3, 72, 2, 24, 400, 200, false},
        {"nr_30khz_sec_mixed", 8, 1, false, 0, 2.5e6, 264, 1, 12, 100, 400, false},
        // With the 7.5 kHz main carrier beside it.
        {"lte_ul_7k5_sec", 4, 0, false, 0.5f, 0, 300, 2, 12, 3000, 900, true},
};

// Every case through the stream, then one run of the reference script.
TEST(StreamNumpy, TimeSamplesMatchTheDefinition)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not present");
    char dir[] = "/tmp/stream_numpyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir, list;
    std::vector<std::string> dirs;
    for (const NumpyCase &c : numpy_cases) {
        std::string d = root + "/" + c.name;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        dirs.push_back(d);
        list += numpy_case(c, d);
    }
    {
        std::ofstream fp(root + "/ref.py");
        fp << numpy_script;
        std::ofstream fl(root + "/cases.txt");
        fl << list;
    }
    std::string cmd = "/usr/bin/python3 " + root + "/ref.py " + root + "/cases.txt 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {0};
    std::string text;
    std::map<std::string, std::string> result;
    while (fgets(line, sizeof(line), f)) {
        text += line;
        char name[64], val[64];
        if (sscanf(line, "%63s %63s", name, val) == 2)
            result[name] = val;
    }
    int rc = pclose(f);
    for (const std::string &d : dirs) {
        for (const char *n : {"/x.bin", "/xs.bin", "/out.bin"})
            std::remove((d + n).c_str());
        rmdir(d.c_str());
    }
    std::remove((root + "/ref.py").c_str());
    std::remove((root + "/cases.txt").c_str());
    rmdir(dir);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3)
        NORVEX_SKIP("numpy not present");
    ASSERT_EQ(rc, 0) << text;
    for (const NumpyCase &c : numpy_cases) {
        auto it = result.find(c.name);
        ASSERT_NE(it, result.end()) << c.name << "\n" << text;
        // Single-precision transforms and a single-precision phase rotator
        // (never renormalised within a symbol); a wrong prefix, offset or
        // phase gives O(1).
        EXPECT_LT(atof(it->second.c_str()), 5e-3) << c.name << " " << it->second;
    }
}

} // namespace
