// Transmit and receive streams together: symbols through the loopback
// radio and back, over a table of numerologies, rates and options.
#include "stream_test_util.h"

namespace
{

/* ---- Round trip through the loopback radio ---- */

struct LoopCase {
    // The case table uses designated initialisers, which C++ requires in declaration order. A new
    // field therefore has to stand here where the existing cases can name it in sequence.
    const char *name = "";
    int rate_mult = 1;
    int mu = 0;
    // When this differs from rate_mult * 1.92 MHz, both streams resample between their internal
    // rate and the radio.
    int sample_rate = 1920000;
    bool ext = false;
    int n_ant = 1;
    int n_subband = 1;
    int n_overlap = 0;
    float offset = 0;      // sub-carrier offset of the modulator and demodulator
    double shift_hz = 0;   // carrier mixing of the transmit stream, undone by the radio
    double rx_freq_hz = 0; // frequency error of the radio, corrected by the receive stream
    int threads = 0;
    int max_write_len = 0;
    // Counted over the whole carrier, across all sub-bands, and centred on zero. With 0 the main
    // grid stays empty and only the secondary stream is compared.
    int n_sc = 0;
    int silent_start = 0, n_active = -1; // layout of every TTI (-1: all active)
    int chunk = 1920;                    // samples per push
    double bound = 1e-4;                 // error bound
    bool equalise = false;               // compare after a per-sub-carrier channel estimate
    int sec_mult = 0;                    // secondary stream of sec_mult x fft_len (0: none)
    double sec_bound = 0;                // error bound of its symbols
    bool multi_read = false;             // the receive jobs read their own samples
};

// Multi-read mode: everything the radio gave, read back by timestamp.
struct Capture {
    std::vector<std::vector<CFloat>> ch;
    // Samples below fill are valid. The test copies new ones in first and raises fill afterwards,
    // so a receive job on another thread that sees the new value also finds the samples behind it.
    std::atomic<int64_t> fill{0};
    std::atomic<int> reads{0};
    static int read(void *opaque, CFloat *const *dst, int count, int64_t ts)
    {
        Capture *c = static_cast<Capture *>(opaque);
        // A request that reaches before time zero or past what has been captured fails as a whole,
        // and no part of it is copied.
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

// Sends eight TTIs through the transmit stream into the loopback radio, feeds them to the receive
// stream one TTI behind, and compares the demodulated symbols of the first six with the values
// sent. Long symbols, silence and the order of the callbacks are checked on the same run.
TEST_P(StreamLoop, SymbolsComeBack)
{
    const LoopCase &c = GetParam();
    int channels = c.n_ant * c.n_subband;
    int fs = c.rate_mult * 1920000;
    // With rate_mult = 16 and mu = 1 this gives 8 * 128 = 1024 points, since doubling the spacing
    // halves the FFT at the same rate.
    int fft_len = (c.rate_mult >> c.mu) * 128;
    int e = fft_len - 2 * c.n_overlap;
    // Neighbouring sub-bands share 2 * n_overlap sub-carriers. Two sub-bands of 512 with an
    // overlap of 8 are 496 apart and span 1008 together, which leaves room for the 900 that case
    // uses.
    int total = c.n_subband * e + 2 * c.n_overlap;
    bool rs = fs != c.sample_rate;
    // TTI starts: slots differ by the longer prefixes of TS 38.211 5.3.1.
    const int n_tti = 6;
    // Two TTIs more than compared: the resamplers delay the signal a little.
    const int n_run = n_tti + 2;
    // TTI starts on two clocks: start_int in samples at the internal rate, start_radio in samples
    // at the radio. They are the same unless the case resamples.
    std::vector<int64_t> start_int(n_run + 1, 0), start_radio(n_run + 1, 0);
    for (int t = 0; t < n_run; t++) {
        int64_t len = 0;
        for (int cp : cp_table(c.rate_mult, c.mu, c.ext, t))
            len += cp + fft_len;
        start_int[t + 1] = start_int[t] + len;
        // The resampled branch takes a TTI as one millisecond, so it holds only for mu = 0. A
        // resampled case with a larger mu would need its real slot length here.
        start_radio[t + 1] = rs ? start_radio[t] + c.sample_rate / 1000 : start_int[t + 1];
    }

    Radio radio;
    char json[160];
    // The radio mixes by rx_freq_hz - shift_hz. The second term cancels the mixing of the transmit
    // stream, and the first is left over as the error that the receive stream has to correct.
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
        // The long symbol has sec_mult sub-carriers for each one of the main grid. For 300 main
        // sub-carriers and a factor of 12 it begins at 12 * 153 = 1836, three main sub-carriers
        // past the upper edge of the allocation, and the step of 12 keeps it on main grid points.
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
            // The long symbol starts right after symbol 0, and its body is as long as the bodies
            // of the next twelve symbols. What remains of the span is their prefixes, which become
            // its own prefix: 11 * 36 + 40 = 436 samples at rate_mult = 4.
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
        // The capture is indexed in radio samples while the receive jobs ask for internal ones, so
        // the test allows this mode only where the two rates agree.
        ASSERT_FALSE(rs);
        ic.multi_read_samples = Capture::read;
        ic.opaque = &cap;
        // Sized for the whole run at the start, so the storage does not move while receive jobs
        // copy from it.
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
        // The receiver is given the absolute start of the body, with the prefix already skipped,
        // and a prefix length of 0. The transmitter gets a start relative to its TTI and the
        // prefix length. The value 1000 + t ties the two ends together.
        for (int t : sec_ttis)
            lte_input_add_symbol(dreg, si, start_int[t] + sec_pos[t].first + sec_pos[t].second, 0,
                                 1, 1000 + t, sec_first, n_sec * c.sec_mult);
    }
    // The correction is in radians per internal sample and has the opposite sign of the error. 700
    // Hz at 7.68 MHz gives about -0.00057.
    if (c.rx_freq_hz != 0)
        lte_input_set_freq_offset(in, (float)(-2.0 * M_PI * c.rx_freq_hz / fs));

    int n_symb = c.ext ? 12 : 14;
    // A negative n_active means that every symbol after the silent start is active.
    int start = c.silent_start, n_active = c.n_active < 0 ? n_symb - start : c.n_active;
    for (int t = 0; t < n_run; t++) {
        LteOutputSlot sl = layout(c.rate_mult, c.mu, c.ext, t, start, n_active);
        sl.freq_shift_step = (float)(2.0 * M_PI * c.shift_hz / fs);
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        // The long symbol must be registered before lte_output_subframe builds the TTI it lies in.
        if (sec_pos.count(t))
            lte_output_add_symbol(reg, mod.sec_stream, sec_pos[t].first, sec_pos[t].second,
                                  1000 + t, 0, 0);
        lte_output_set_timestamp(out, start_radio[t]);
        lte_output_subframe(out);
        lte_output_wait(out);
        // Reading starts once the second TTI is written, and each pass then reads TTI t - 1. The
        // last TTI sent is thus never read, so seven reach the receiver and six are compared.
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
        // In this mode the pushes carry no samples and only move the time on. fill has to be
        // raised before them, because the jobs they start read from the capture.
        for (int off = 0; off < n_rx; off += c.chunk)
            lte_input_push_samples(in, nullptr, std::min(c.chunk, n_rx - off));
    }
    // The results in dm are read only after the stop, when the receive stream has no more work to
    // deliver.
    lte_input_stop(in);
    EXPECT_EQ(sink.gaps, 0);
    EXPECT_EQ(dm.stops, 1);
    EXPECT_GE(dm.slot_ends, n_tti);
    EXPECT_EQ(dm.slot_dones, dm.slot_ends);
    EXPECT_EQ((int)sink.subframe_ends.size(), n_run);
    if (c.max_write_len) {
        for (auto &w : sink.writes) {
            // Padding is one write for a whole silent stretch and is not held to the write length.
            if (!(w.flags & LTE_OUTPUT_WRITE_PAD)) {
                EXPECT_LE(w.count, c.max_write_len);
            }
        }
    }

    // The first TTI after a resampler or a frequency correction settles is
    // the reference of the channel estimate.
    int first_tti = c.equalise ? 2 : 0;
    // The estimate stays at 1 when the case does not equalise, so the comparison below can divide
    // by it in either case.
    std::vector<Cx> h((size_t)c.n_ant * c.n_sc, Cx(1, 0));
    if (c.equalise) {
        // The reference is the second active symbol of TTI 1. Received over sent gives one factor
        // per antenna and sub-carrier, and the comparison starts at TTI 2 so that the reference is
        // not measured against itself.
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
            // Silent symbols must be delivered as well. Their energy is summed apart, as there is
            // no sent value to compare it with.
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
        // At least one read for each symbol of five TTIs, 70 with the normal prefix, shows that
        // the jobs really fetched their own samples.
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
                    // Long symbols are compared without the channel estimate, so no case here
                    // combines a secondary stream with resampling or a frequency error.
                    se += std::norm(it->second[(size_t)a * n_sec + k] - x);
                    sr += std::norm(x);
                }
        }
        EXPECT_LT(std::sqrt(se / sr), c.sec_bound) << c.name;
        // The modulator is called once for each long symbol, and that one call covers all
        // antennas.
        EXPECT_EQ(mod.sec_calls.load(), (int)sec_ttis.size());
        // Long symbols are fed in symbol order: every slot hands on 0, 1, ...
        ASSERT_FALSE(dm.ready.empty());
        for (size_t i = 1; i < dm.ready.size(); i++) {
            // After the last symbol of a slot the sequence wraps to 0, so a skipped, repeated or
            // swapped symbol fails here.
            int want = (dm.ready[i - 1] + 1) % n_symb;
            ASSERT_EQ(dm.ready[i], want) << i;
        }
    }
    // What is left in the silent symbols must stay below a thousandth of the amplitude of the
    // active ones, which is 60 dB down.
    if (start > 0 || n_active < n_symb) {
        EXPECT_LT(std::sqrt(silent / ref), 1e-3);
    }
    lte_output_remove_mod(reg);
    lte_output_end(out);
    lte_input_end(in);
}

// Each case names what differs from the defaults of LoopCase.
const LoopCase loop_cases[] = {
        {.name = "lte1_4", .rate_mult = 1, .sample_rate = 1920000, .n_sc = 72},
        {.name = "lte5_2ant",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .n_ant = 2,
         .threads = 2,
         .n_sc = 300,
         .chunk = 1000},
        {.name = "lte10_silent",
         .rate_mult = 8,
         .sample_rate = 15360000,
         .threads = 2,
         .n_sc = 600,
         .silent_start = 3,
         .n_active = 8,
         .chunk = 4096},
        {.name = "lte20_chunks",
         .rate_mult = 16,
         .sample_rate = 30720000,
         .n_ant = 2,
         .threads = 4,
         .max_write_len = 1920,
         .n_sc = 1200,
         .chunk = 777},
        {.name = "lte20_ext",
         .rate_mult = 16,
         .sample_rate = 30720000,
         .ext = true,
         .threads = 2,
         .n_sc = 1200,
         .chunk = 30720},
        {.name = "lte5_7k5", .rate_mult = 4, .sample_rate = 7680000, .offset = 0.5f, .n_sc = 300},
        {.name = "lte5_mixing",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .shift_hz = 1.5e6,
         .threads = 2,
         .n_sc = 300,
         .bound = 2e-3},
        {.name = "lte5_freq_corr",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .rx_freq_hz = 700,
         .n_sc = 300,
         .bound = 2e-3,
         .equalise = true},
        {.name = "nr15",
         .rate_mult = 8,
         .sample_rate = 15360000,
         .threads = 2,
         .n_sc = 624,
         .chunk = 1500},
        {.name = "nr30",
         .rate_mult = 16,
         .mu = 1,
         .sample_rate = 30720000,
         .threads = 3,
         .n_sc = 612,
         .chunk = 2000},
        {.name = "nr60",
         .rate_mult = 16,
         .mu = 2,
         .sample_rate = 30720000,
         .threads = 2,
         .n_sc = 300,
         .chunk = 2000},
        {.name = "nr60_ext",
         .rate_mult = 16,
         .mu = 2,
         .sample_rate = 30720000,
         .ext = true,
         .threads = 2,
         .n_sc = 300,
         .chunk = 2000},
        {.name = "nr120",
         .rate_mult = 16,
         .mu = 3,
         .sample_rate = 30720000,
         .threads = 2,
         .n_sc = 132,
         .chunk = 2000},
        {.name = "lte20_at_23_04",
         .rate_mult = 16,
         .sample_rate = 23040000,
         .threads = 2,
         .n_sc = 1200,
         .chunk = 2304,
         .bound = 2e-2,
         .equalise = true},
        {.name = "lte5_at_11_52",
         .rate_mult = 4,
         .sample_rate = 11520000,
         .n_sc = 300,
         .chunk = 1152,
         .bound = 2e-2,
         .equalise = true},
        {.name = "lte5_at_30_72",
         .rate_mult = 4,
         .sample_rate = 30720000,
         .n_sc = 180,
         .chunk = 5000,
         .bound = 2e-2,
         .equalise = true},
        {.name = "two_subbands",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .n_subband = 2,
         .n_overlap = 8,
         .threads = 2,
         .n_sc = 900},
        {.name = "four_subbands_2ant",
         .rate_mult = 2,
         .sample_rate = 3840000,
         .n_ant = 2,
         .n_subband = 4,
         .n_overlap = 16,
         .threads = 2,
         .n_sc = 800,
         .chunk = 960},
        {.name = "lte1_4_sec",
         .rate_mult = 1,
         .sample_rate = 1920000,
         .threads = 2,
         .n_sc = 36,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "lte3_sec_alone",
         .rate_mult = 2,
         .sample_rate = 3840000,
         .threads = 2,
         .n_sc = 0,
         .sec_mult = 12,
         .sec_bound = 1e-4},
        {.name = "lte5_sec_mixing",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .n_ant = 2,
         .shift_hz = 1.5e6,
         .threads = 2,
         .n_sc = 300,
         .bound = 2e-3,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "lte15_sec",
         .rate_mult = 12,
         .sample_rate = 23040000,
         .threads = 3,
         .max_write_len = 1920,
         .n_sc = 900,
         .chunk = 3000,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "lte20_sec_2ant",
         .rate_mult = 16,
         .sample_rate = 30720000,
         .n_ant = 2,
         .threads = 3,
         .n_sc = 1200,
         .chunk = 30720,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "nr15_sec",
         .rate_mult = 8,
         .sample_rate = 15360000,
         .threads = 2,
         .n_sc = 624,
         .chunk = 1500,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "nr30_sec",
         .rate_mult = 16,
         .mu = 1,
         .sample_rate = 30720000,
         .threads = 3,
         .n_sc = 612,
         .chunk = 2000,
         .sec_mult = 12,
         .sec_bound = 0.04},
        {.name = "lte5_multi_read_sec",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .n_ant = 2,
         .threads = 3,
         .n_sc = 300,
         .chunk = 1000,
         .sec_mult = 12,
         .sec_bound = 0.04,
         .multi_read = true},
        {.name = "lte5_multi_read_freq_corr",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .rx_freq_hz = 700,
         .threads = 2,
         .n_sc = 300,
         .bound = 2e-3,
         .equalise = true,
         .multi_read = true},
        {.name = "nr30_multi_read",
         .rate_mult = 16,
         .mu = 1,
         .sample_rate = 30720000,
         .threads = 3,
         .n_sc = 612,
         .chunk = 4000,
         .multi_read = true},
        {.name = "two_subbands_multi_read",
         .rate_mult = 4,
         .sample_rate = 7680000,
         .n_subband = 2,
         .n_overlap = 8,
         .threads = 2,
         .n_sc = 900,
         .multi_read = true},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamLoop, ::testing::ValuesIn(loop_cases),
                         [](const testing::TestParamInfo<LoopCase> &i) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits and underscores, as
                             // GoogleTest requires.
                             return std::string(i.param.name);
                         });

} // namespace
