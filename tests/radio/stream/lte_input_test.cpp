// Receive stream: slot timing, synchronisation, configuration checks,
// multi-read mode, callbacks and drift tracking.
#include "stream_test_util.h"

namespace
{

/* ---- Receive stream ---- */

struct RxRig {
    // The rig passes its own address to the stream as the callback argument, so it must stay where
    // it was built for as long as the stream lives. It also ends the stream in its destructor, so
    // it must not be copied.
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
        // Value initialisation leaves the callbacks that are not set below as NULL. With no
        // sync_cb registered, slots are timed from the first pushed sample and no sync_start call
        // is needed.
        LteInputDemodDesc d{};
        d.opaque = this;
        d.slot_start_cb = on_slot;
        reg = lte_input_add_demod(in, &d);
    }
    void push_zeros(int n)
    {
        // The stream takes one pointer per antenna. With n_ant = 1 the address of the single
        // pointer p serves as that array.
        std::vector<CFloat> z((size_t)n, CFloat{0, 0});
        const CFloat *p = z.data();
        lte_input_push_samples(in, &p, n);
    }
    ~RxRig()
    {
        lte_input_end(in);
    }
};

// Pushes silence and judges slot lengths purely by the differences between recorded slot starts.
// At rate_mult 16 a slot is 1 ms of 30.72 MHz, so 30720 samples.
TEST(LteInputTiming, SlotLengthsAndDriftSteps)
{
    RxRig r(16, 0);
    // The 10 samples beyond four whole slots carry the stream into a fifth, which gives the fifth
    // slot start required below.
    r.push_zeros(4 * 30720 + 10);
    ASSERT_GE(r.slot_ts.size(), 5u);
    for (size_t i = 1; i < r.slot_ts.size(); i++)
        EXPECT_EQ(r.slot_ts[i] - r.slot_ts[i - 1], 30720);
    // One drift step (C / 4 = 4 samples) per slot.
    lte_input_set_drift_tracking(r.in, 1);
    // The drift is given in parts per million: 4 samples in 30720 is about 130.2 ppm. A positive
    // drift shortens the slots, here from 30720 to 30716.
    lte_input_set_drift(r.in, 4.0 / 30720 * 1e6);
    EXPECT_NEAR(lte_input_get_drift(r.in), 4.0 / 30720 * 1e6, 1e-3);
    // Starts recorded before the drift was set would give differences of 30720, so they are
    // discarded first.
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
    // The request is for 1000 steps of 4 samples per slot, but 32 are applied: 30720 - 128 =
    // 30592. Just the last two starts are compared.
    EXPECT_EQ(r.slot_ts.back() - r.slot_ts[r.slot_ts.size() - 2], 30720 - 32 * 4);
    // Resetting the time also clears the drift, which still held the clamped value here.
    lte_input_reset_time(r.in);
    EXPECT_EQ(lte_input_get_drift(r.in), 0.0);
}

TEST(LteInputTiming, NrSlotsCarryTheLongPrefixEveryHalfSubframe)
{
    // mu = 2 at 30.72 MHz: slots 0 and 2 of a subframe are rate_mult longer.
    RxRig r(16, 2);
    // Two subframes of four slots each give the eight starts asked for. The loop needs the first
    // five, whose four differences cover one whole subframe.
    r.push_zeros(2 * 30720);
    ASSERT_GE(r.slot_ts.size(), 8u);
    std::vector<int64_t> d;
    for (size_t i = 1; i < 5; i++)
        d.push_back(r.slot_ts[i] - r.slot_ts[i - 1]);
    // A normal slot is 14 * (512 + 36) = 7672 samples, and the one opening a half subframe gets 16
    // more, 7688. Each pair adds up to 15360, half of 30720, so the pattern does not creep against
    // the subframe.
    EXPECT_EQ(d, (std::vector<int64_t>{7688, 7672, 7688, 7672}));
    // Extended prefix: 12 symbols of 256 + 512/4... all equal.
    RxRig x(16, 2, true);
    x.push_zeros(30720);
    ASSERT_GE(x.slot_ts.size(), 3u);
    // With the extended prefix no slot is longer than the others: each is a quarter of the
    // 30720-sample subframe.
    EXPECT_EQ(x.slot_ts[2] - x.slot_ts[1], 7680);
}

TEST(LteInputTiming, TimeOffsetAndMessagesAtSlotEnd)
{
    RxRig r(4, 0);
    // The message handler has to convert to a plain function pointer, so its lambda cannot
    // capture. A static can be used without capture, but it keeps its value between runs of the
    // test and is therefore cleared by hand.
    static int calls;
    calls = 0;
    int v = 42;
    ASSERT_EQ(lte_input_post_msg(
                      r.in, [](LteInput *, void *data) { calls += *static_cast<int *>(data); }, &v,
                      sizeof(v)),
              0);
    lte_input_set_time_offset(r.in, 5);
    r.push_zeros(3 * 7680);
    // The handler adds its payload, so 42 shows both that the data arrived intact and that the
    // message ran exactly once; a second run would give 84.
    EXPECT_EQ(calls, 42);
    ASSERT_GE(r.slot_ts.size(), 3u);
    // Moved back by 5 samples at the first slot end.
    EXPECT_EQ(r.slot_ts[1] - r.slot_ts[0], 7680 + 5);
    // The offset is used up by one slot. The starts fall at 0, 7685 and 15365, all within the
    // 23040 samples pushed.
    EXPECT_EQ(r.slot_ts[2] - r.slot_ts[1], 7680);
}

// Follows one stream through search, synchronised reception and back to search. In the search the
// samples go to sync_cb and no symbols come out; once synchronised it is the other way round.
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
    // The push covers the 100 passed to sync_start plus one slot of 1920 samples, hence exactly 14
    // symbols and nothing more for the search.
    lte_input_push_samples(in, &p, 100 + 1920);
    EXPECT_EQ(sd.consumed, 5000);
    EXPECT_EQ(sd.symbols, 14);
    lte_input_request_resync(in);
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(sd.symbols, 28);
    EXPECT_EQ(sd.consumed, 5000); // the resync applies at the slot end
    // The slot running at the time of the request was still demodulated, giving 28 symbols. These
    // 500 samples are the first to reach the search again, so consumed goes from 5000 to 5500.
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
            // The mask has one bit per symbol, and 0x3FFF sets the lowest 14, a whole slot.
            // Calling from the slot start callback releases the symbols before any of them has
            // been gathered.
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
    // The stream is stored in rel before anything is pushed, because the slot start callback reads
    // it from there.
    rel.in = lte_input_create_async(&ic);
    LteInputDemodDesc d{};
    d.opaque = &rel;
    d.slot_start_cb = Rel::start;
    d.symbol_cb = Rel::sym;
    lte_input_add_demod(rel.in, &d);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    lte_input_push_samples(rel.in, &p, 1920);
    // Released symbols are still reported, each with a NULL buffer, so a user that counts symbols
    // stays in step.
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
    // Each case starts again from the valid ic, so a refusal can only come from the fields changed
    // just before it.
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
    // Timestamps count in the stream's own rate, not the radio's: 122880 samples at 122.88 MHz
    // become 7680 at 7.68 MHz. The bound is a little lower, so not every last sample has to be
    // out.
    EXPECT_GT(lte_input_get_timestamp(in), 7000);
    lte_input_end(in);
    b = ic;
    b.sample_rate = 1920000; // up-sampling by 4 from the radio rate
    in = lte_input_create_async(&b);
    ASSERT_NE(in, nullptr);
    std::vector<CFloat> z2(3000, CFloat{0, 0});
    p = z2.data();
    lte_input_push_samples(in, &p, (int)z2.size());
    // Here 3000 radio samples become up to 12000 stream samples, and the bound again leaves some
    // margin.
    EXPECT_GT(lte_input_get_timestamp(in), 11000);
    lte_input_end(in);
}

/* ---- Multi-read mode ---- */

// A radio whose antenna row reads as 1 everywhere and whose extra read
// channel as 5; reads that touch [fail0, fail1) fail.
struct OnesRadio {
    int64_t fail0 = -1, fail1 = -1;
    // Atomic because reads may come from several pool threads at once.
    std::atomic<int> reads{0};
    static int read(void *opaque, CFloat *const *dst, int count, int64_t ts)
    {
        OnesRadio *r = static_cast<OnesRadio *>(opaque);
        r->reads++;
        // Two half-open ranges overlap when each starts before the other ends. A read of [1098,
        // 1235) fails for the window [1100, 1101), as 1098 < 1101 and 1235 > 1100. The default
        // window of -1, -1 fails no read at a timestamp of zero or later.
        if (ts < r->fail1 && ts + count > r->fail0)
            return -1;
        for (int k = 0; k < count; k++) {
            // Both rows are written on every read, so a stream using this radio needs at least two
            // read channels.
            dst[0][k] = CFloat{1, 0};
            dst[1][k] = CFloat{5, 0};
        }
        return count;
    }
};

struct OnesDemod {
    // Symbol callbacks can run on pool threads, so the lock guards the vectors they append to.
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
        // Returning count tells the stream that the search has used up all the samples offered.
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
        // One bad sample is enough to lose the whole symbol, since its read covers all 137
        // samples. Symbol 8 starts at 138 + 6 * 137 + 138 = 1098, symbols 0 and 7 having a prefix
        // one sample longer.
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
        // The long symbol covers [1000, 2536), so it contains all of the lost symbol and runs on
        // into the next subframe. Subcarriers -10 to 9 include the DC bin that is checked.
        lte_input_add_symbol(reg, si, 1000, 0, 1, 9, -10, 20);
        for (int k = 0; k < 8; k++)
            lte_input_push_samples(in, nullptr, 480);
        // Waits for the jobs; without it the results below could be read while pool threads still
        // add to them.
        lte_input_stop(in);
        EXPECT_EQ(od.nulls, std::vector<int>{8});
        // 8 * 480 = 3840 samples make two subframes, or 28 symbols, of which one was lost. The
        // transform is not normalised, so 128 ones give 128 at DC; a 5 from the extra channel
        // would show up as 640.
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
    // Integer division makes this at least 6 calls: the search is fed in small pieces, not with
    // one read of 1000.
    EXPECT_GE(od.sync_calls, 1000 / 144);
    EXPECT_EQ(od.sync_bad, 0);
    lte_input_end(in);
    // Refused: another radio rate, fewer read channels than antennas.
    ic.sample_rate = 3840000;
    EXPECT_EQ(lte_input_create_async(&ic), nullptr);
    // The valid rate is restored first, so that the next refusal is due to the antenna count
    // alone.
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
            // The setters in both callbacks write neutral values, so the slot timing and the
            // counts below stay as they would be without them. A lock held during a callback would
            // show up as a hang.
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
    // 3840 samples are exactly two slots. The long symbol covers [500, 2036) and so is complete
    // within them.
    EXPECT_EQ(cb.ends, 2);
    lte_input_end(cb.in);
}

/* ---- Drift tracking against a transmitter that runs slow ---- */

// The transmitter repeats one sample per subframe (its timestamps run one
// sample ahead each time); the receiver follows with one drift step per slot.
double
drift_run(bool tracking)
{
    // Returns the error of the received symbols relative to the sent ones, as a root of summed
    // powers. Both runs set the same drift, so the tracking flag is their only difference.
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
    // Subframes are expected every 1921 samples, the spacing at which the transmitter stamps them
    // below.
    for (int t = 0; t < n_tti + 2; t++)
        dm.slot_starts.push_back((int64_t)t * 1921);
    LteInputDemodDesc dd = demod_desc(&dm, 0);
    lte_input_add_demod(in, &dd);
    // One sample per slot, backwards: -1 drift step.
    double ppm = -1.0 / 1920 * 1e6;
    // A negative drift lengthens the slot, here from 1920 to 1921 samples, which matches the
    // transmitter.
    lte_input_set_drift(in, ppm);
    EXPECT_NEAR(lte_input_get_drift(in), ppm, 1e-6 * std::fabs(ppm));
    lte_input_set_drift_tracking(in, tracking);
    for (int t = 0; t < n_tti + 1; t++) {
        LteOutputSlot sl = layout(rm, 0, false, t);
        lte_output_mod_set_subframe(reg, &sl);
        mod.tti = t;
        lte_output_set_timestamp(out, (int64_t)t * 1921);
        lte_output_subframe(out);
        // Nothing is read on the first turn, so the receiver stays one subframe behind the
        // transmitter from then on.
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
            // A symbol that never arrived returned a huge error above, so lost data cannot pass
            // for a good match. The qpsk call rebuilds the sent values for subcarriers -36 to 35.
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
    // The search has taken 1000 samples by now. The remaining demodulator has no sync_cb, so
    // nobody can end the search from a callback and the next 1920 samples are dropped.
    lte_input_remove_demod(sreg);
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(sd.consumed, 1000);
    EXPECT_EQ(other.symbols, 0);
    EXPECT_EQ(lte_input_get_timestamp(in), 2920);
    lte_input_sync_start(in, 0, 0);
    // After the explicit sync_start one slot of samples gives the remaining demodulator its 14
    // symbols, so the dropped samples left no partial slot behind.
    lte_input_push_samples(in, &p, 1920);
    EXPECT_EQ(other.symbols, 14);
    lte_input_end(in);
}

} // namespace
