// Transmit and receive sample streams: symbols through the loopback radio
// and back, the write-out rules, drift tracking, long symbols, and the time
// samples of one OFDM symbol against numpy.
#include "common/json_parse.h"
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <algorithm>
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

// A modulator that places known values on n_sc sub-carriers around DC.
struct TestMod {
    int n_ant = 1;
    int n_sc = 72;
    int tti = 0;
    float level = 1.0f;
    int put_calls = 0;
    std::vector<std::vector<Cx>> scratch;

    int first() const
    {
        return -n_sc / 2;
    }
    static void put(void *opaque, LteOutputBuf *b, int symbol, int, LteOutputMod *)
    {
        TestMod *m = static_cast<TestMod *>(opaque);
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
        auto f = std::find(d->slot_starts.begin(), d->slot_starts.end(), it->second);
        ASSERT_NE(f, d->slot_starts.end()) << it->second;
        int slot = (int)(f - d->slot_starts.begin());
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
    if (c.n_subband == 1)
        lte_output_add_sc_range(out, 0, -c.n_sc / 2, c.n_sc);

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
    ic.slot_fifo_count = 3;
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
    if (c.rx_freq_hz != 0)
        lte_input_set_freq_offset(in, (float)(-2.0 * M_PI * c.rx_freq_hz / fs));

    int n_symb = c.ext ? 12 : 14;
    int start = c.silent_start, n_active = c.n_active < 0 ? n_symb - start : c.n_active;
    for (int t = 0; t < n_run; t++) {
        LteOutputSlot sl = layout(c.rate_mult, c.mu, c.ext, t, start, n_active);
        sl.freq_shift_step = (float)(2.0 * M_PI * c.shift_hz / fs);
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        lte_output_set_timestamp(out, start_radio[t]);
        lte_output_subframe(out);
        lte_output_wait(out);
        if (t == 0)
            continue;
        // One TTI behind the writer: everything of that TTI has been written.
        auto rx = radio.read(channels, (int)(start_radio[t] - start_radio[t - 1]));
        push(in, rx, c.chunk);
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
    ASSERT_GT(compared, 0);
    double evm = std::sqrt(err / ref);
    EXPECT_LT(evm, c.bound) << c.name;
    if (start > 0 || n_active < n_symb) {
        EXPECT_LT(std::sqrt(silent / ref), 1e-3);
    }
    lte_output_remove_mod(reg);
    lte_output_end(out);
    lte_input_end(in);
}

const LoopCase loop_cases[] = {
        // name, rm, mu, rate, ext, ant, sb, ovl, off, shift, rxf, thr, wlen, nsc, ss, na, chunk,
        // bound, eq
        {"lte1_4", 1, 0, 1920000, false, 1, 1, 0, 0, 0, 0, 0, 0, 72, 0, -1, 1920, 1e-4, false},
        {"lte5_2ant", 4, 0, 7680000, false, 2, 1, 0, 0, 0, 0, 2, 0, 300, 0, -1, 1000, 1e-4, false},
        {"lte10_silent", 8, 0, 15360000, false, 1, 1, 0, 0, 0, 0, 2, 0, 600, 3, 8, 4096, 1e-4,
         false},
        {"lte20_chunks", 16, 0, 30720000, false, 2, 1, 0, 0, 0, 0, 4, 1920, 1200, 0, -1, 777, 1e-4,
         false},
        {"lte20_ext", 16, 0, 30720000, true, 1, 1, 0, 0, 0, 0, 2, 0, 1200, 0, -1, 30720, 1e-4,
         false},
        {"lte5_7k5", 4, 0, 7680000, false, 1, 1, 0, 0.5f, 0, 0, 0, 0, 300, 0, -1, 1920, 1e-4,
         false},
        {"lte5_mixing", 4, 0, 7680000, false, 1, 1, 0, 0, 1.5e6, 0, 2, 0, 300, 0, -1, 1920, 2e-3,
         false},
        {"lte5_freq_corr", 4, 0, 7680000, false, 1, 1, 0, 0, 0, 700, 0, 0, 300, 0, -1, 1920, 2e-3,
         true},
        {"nr15", 8, 0, 15360000, false, 1, 1, 0, 0, 0, 0, 2, 0, 624, 0, -1, 1500, 1e-4, false},
        {"nr30", 16, 1, 30720000, false, 1, 1, 0, 0, 0, 0, 3, 0, 612, 0, -1, 2000, 1e-4, false},
        {"nr60", 16, 2, 30720000, false, 1, 1, 0, 0, 0, 0, 2, 0, 300, 0, -1, 2000, 1e-4, false},
        {"nr60_ext", 16, 2, 30720000, true, 1, 1, 0, 0, 0, 0, 2, 0, 300, 0, -1, 2000, 1e-4, false},
        {"nr120", 16, 3, 30720000, false, 1, 1, 0, 0, 0, 0, 2, 0, 132, 0, -1, 2000, 1e-4, false},
        {"lte20_at_23_04", 16, 0, 23040000, false, 1, 1, 0, 0, 0, 0, 2, 0, 1200, 0, -1, 2304, 2e-2,
         true},
        {"lte5_at_11_52", 4, 0, 11520000, false, 1, 1, 0, 0, 0, 0, 0, 0, 300, 0, -1, 1152, 2e-2,
         true},
        {"lte5_at_30_72", 4, 0, 30720000, false, 1, 1, 0, 0, 0, 0, 0, 0, 180, 0, -1, 5000, 2e-2,
         true},
        {"two_subbands", 4, 0, 7680000, false, 1, 2, 8, 0, 0, 0, 2, 0, 900, 0, -1, 1920, 1e-4,
         false},
        {"four_subbands_2ant", 2, 0, 3840000, false, 2, 4, 16, 0, 0, 0, 2, 0, 800, 0, -1, 960, 1e-4,
         false},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamLoop, ::testing::ValuesIn(loop_cases),
                         [](const testing::TestParamInfo<LoopCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
