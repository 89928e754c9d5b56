// Transmit stream: the write-out rules, configuration checks, mixing,
// PAPR clipping and the secondary streams.
#include "stream_test_util.h"

namespace
{

/* ---- Write-out rules of the transmit stream ---- */

// A transmit stream with one modulator, driven TTI by TTI.
struct TxRig {
    // The stream is given pointers to sink and mod, so both must outlive it. They do, because the
    // destructor body ends the stream before any member is destroyed.
    Sink sink;
    TestMod mod;
    // Both pointers stay null when the stream is refused. The constructor then returns early and
    // the destructor skips its calls, so a test should assert on out or reg before driving the
    // rig.
    LteOutput *out = nullptr;
    LteOutputMod *reg = nullptr;
    int rate_mult, mu;
    // hook_null counts the hook calls that came with a null buffer, which is how a silent symbol
    // shows up. Active symbols are therefore hook_calls - hook_null.
    int hook_calls = 0, hook_null = 0;

    static void hook(void *opaque, const CFloat *buf, int, int)
    {
        TxRig *r = static_cast<TxRig *>(opaque);
        r->hook_calls++;
        r->hook_null += buf == nullptr;
    }

    // gap becomes max_gap_zeros, the number of real zero samples written at the end of a silent
    // stretch. A wlen of 0 leaves the write length unset, and the tests then see one write per
    // active symbol when nothing is resampled.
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
        // This gives 48 sub-carriers per unit of rate_mult. With rm = 4 and mu = 0 that is 192 of
        // the 512 in the FFT, so the allocation fits the grid at each rate used here.
        mod.n_sc = 12 * rm * 4;
        LteOutputModDesc md{&mod, TestMod::get_level, TestMod::put, nullptr, 0};
        reg = lte_output_add_mod(out, &md);
    }
    // Sends one TTI. The layout, the TTI number and the timestamp have to be in place before
    // lte_output_subframe, which builds the symbols from them. The closing wait lets the caller
    // inspect sink and change mod for the next TTI with no work still in flight.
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
    // Sums whole writes by their first timestamp, over the half-open range [t0, t1). A write that
    // begins before t1 and runs past it counts in full, so an exact result is only to be expected
    // where a write boundary falls on t1.
    int64_t written_between(int64_t t0, int64_t t1) const
    {
        int64_t n = 0;
        for (auto &w : sink.writes)
            if (w.ts >= t0 && w.ts < t1)
                n += w.count;
        return n;
    }
    // The modulator is taken out before the stream that holds it is ended.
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
    // One millisecond at 30.72 MHz is 30720 samples. With a gap of 64 the silent TTI splits into
    // 30656 samples of padding and 64 real zeros, which close the TTI.
    EXPECT_EQ(r.sink.writes[0].count, 30720 - 64);
    EXPECT_EQ(r.sink.writes[1].flags, 0);
    EXPECT_EQ(r.sink.writes[1].count, 64);
    ASSERT_EQ(r.sink.subframe_ends.size(), 1u);
    // The reported end is the timestamp just after the last sample of the TTI, so it equals the
    // start of the next one when time runs on without a jump.
    EXPECT_EQ(r.sink.subframe_ends[0], 1000 + 30720);
    EXPECT_EQ(r.hook_calls, 14);
    EXPECT_EQ(r.hook_null, 14);
    // The hook still runs for each of the 14 silent symbols, but the modulator is not asked for
    // any of them.
    EXPECT_EQ(r.mod.put_calls.load(), 0);
}

TEST(LteOutputWrite, LeadingAndTrailingSilence)
{
    TxRig r(4, 0, 7680000, 16);
    r.tti(0, 0, 2, 9);
    // pad, zeros, one write per symbol without a write length (the last
    // with the end of burst), pad, zeros.
    auto &w = r.sink.writes;
    ASSERT_EQ(w.size(), 13u);
    // Two silent symbols of 512 samples with prefixes of 40 and 36 make 1100 samples, hence
    // padding of 1084 followed by 16 zeros. The nine active symbols take 4936 samples and the last
    // three silent ones 1644, which together fill the 7680 of the TTI.
    int lead = 2 * 512 + (40 + 36);
    EXPECT_EQ(w[0].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(w[0].count, lead - 16);
    EXPECT_EQ(w[1].count, 16);
    for (int i = 2; i < 10; i++)
        EXPECT_EQ(w[i].flags, 0);
    // Writes 2 to 10 are the nine active symbols, so index 10 is the last one before silence and
    // the only one of them to end the burst.
    EXPECT_EQ(w[10].flags, LTE_OUTPUT_WRITE_END_OF_BURST);
    EXPECT_EQ(w[11].flags, LTE_OUTPUT_WRITE_PAD);
    EXPECT_EQ(w[12].count, 16);
    EXPECT_EQ(r.written_between(0, 7680), 7680);
    EXPECT_EQ(r.sink.gaps, 0);
    // The zeros really are zeros, the symbols are not.
    EXPECT_EQ(r.sink.samples[0][lead - 1], Cx(0, 0));
    // The first active symbol has a prefix of 36, so this sample lies 64 samples into its body.
    EXPECT_NE(r.sink.samples[0][lead + 100], Cx(0, 0));
    EXPECT_EQ(r.mod.put_calls.load(), 9);
    EXPECT_EQ(r.hook_calls, 14);
    EXPECT_EQ(r.hook_null, 5);
}

TEST(LteOutputWrite, NextPadWritesNoTrailingZeros)
{
    TxRig r(4, 0, 7680000, 16);
    r.tti(0, 0, 0, 10, true);
    auto &w = r.sink.writes;
    // Ten symbol writes and one padding write. The four silent symbols at the end, 2192 samples,
    // go out as padding alone: next_pad drops the 16 zeros that would otherwise close the TTI,
    // while the total stays at 7680.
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
    // Each TTI of 30720 samples makes 16 writes of 1920, and three TTIs make 48. The chunks ignore
    // symbol borders, since a symbol here is 2192 or 2208 samples long.
    ASSERT_EQ(r.sink.writes.size(), 48u);
    for (auto &w : r.sink.writes) {
        EXPECT_EQ(w.count, 1920);
        EXPECT_EQ(w.flags, 0);
    }
    // Trailing silence: the last samples before it carry the end of burst.
    r.tti(3, 3 * 30720, 0, 11);
    // Eleven active symbols hold 24144 samples, which is twelve full chunks and a rest of 1104.
    // That rest cannot wait for more samples, so it goes out short with the end of burst, and it
    // has to come before the first padding.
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
    // The original sample and its 64 repeats make 65 equal values, at offsets 0 to 64. Offset 65
    // is the first at which the symbol moves on.
    for (int k = 0; k <= 64; k++)
        EXPECT_EQ(r.sink.samples[0][7680 + k], r.sink.samples[0][7680]);
    EXPECT_NE(r.sink.samples[0][7680 + 65], r.sink.samples[0][7680]);
    // Remembers where the writes of the next TTI begin. The stream expects that TTI at 2 * 7680 +
    // 64 and gets it 65 later, one more than the 64 that were absorbed above.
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
    // The count of gaps is still zero after the jump too, so the sink accepts a break in time that
    // is marked as a discontinuity. The step of -10 carries no such mark and must leave the
    // timestamps seamless.
    EXPECT_EQ(r.sink.gaps, 0);
    EXPECT_EQ(r.sink.next_ts, t3 + 7680);
    EXPECT_EQ(r.sink.subframe_ends.back(), t3 + 7680);
}

TEST(LteOutputWrite, ResampledSubframeGivesOneMillisecond)
{
    TxRig r(16, 0, 23040000, 64);
    for (int t = 0; t < 4; t++) {
        // The resampler turns 30720 samples inside into 23040 at the radio. TTI 2 is active to its
        // end while the others finish with four silent symbols, and the exact counts below are
        // taken on TTIs 0 and 3, which end silent.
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
    // The middle TTI is the one checked: it has a neighbour on either side and ends with two
    // silent symbols, so its count must come out as exactly one millisecond.
    EXPECT_EQ(r.written_between(30720, 2 * 30720), 30720);
}

TEST(LteOutputWrite, OddUpsamplingFitsTheBuffers)
{
    // 1.92 MHz inside, 71.04 MHz at the radio: 37 outputs per input, whose
    // batches are larger than those of the even factors.
    TxRig r(1, 0, 71040000, 64, 0);
    ASSERT_NE(r.out, nullptr);
    // TTI 0 is active to its end, so the resampler goes straight from one TTI into the next. TTI 1
    // ends silent, and its count of 71040 is therefore exact.
    for (int t = 0; t < 2; t++)
        r.tti(t, (int64_t)t * 71040, 0, t == 0 ? 14 : 12);
    EXPECT_EQ(r.sink.gaps, 0);
    EXPECT_EQ(r.written_between(71040, 2 * 71040), 71040);
}

// Each symbol written on its own gives the same samples as the in-order path.
TEST(LteOutputWrite, MultiWriteMatchesInOrder)
{
    // Runs the same three TTIs in either mode and leaves the samples in the given sink. The stream
    // is ended before the lambda returns, so the sink can be compared afterwards.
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
            // The middle TTI has two silent symbols in front and three behind, so that padding and
            // zeros are compared between the modes as well as symbols.
            LteOutputSlot sl = layout(4, 0, false, t, t == 1 ? 2 : 0, t == 1 ? 9 : 14);
            // The mixing phase advances by 0.01 radian per sample and runs on from symbol to
            // symbol. A symbol written on its own must find the phase that the in-order path would
            // have reached by then.
            sl.freq_shift_step = 0.01f;
            lte_output_mod_set_subframe(r, &sl);
            m.tti = t;
            // The last TTI starts 3 samples late, which is within the small adjustments, so the
            // repeated samples must come out the same in both modes.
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
    // The bound is zero and not a tolerance: both modes must give identical floating-point values.
    EXPECT_EQ(err, 0.0);
}

TEST(LteOutputConfigCheck, RefusesBadDimensions)
{
    Sink sink;
    LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
    // b goes back to the valid c before each change, so a refusal can be put down to the fields
    // just set.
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
    // Four sub-bands are accepted at the end of this test, so the refusal comes from the five
    // antennas, or from the 20 channels they would make.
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
    // A valid combination closes the test and shows that four sub-bands and an overlap are fine
    // together. No sub-carriers have been registered at this point, and the minimum is already 12.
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
    // Six sub-carriers still report 12, the same as a stream with none registered, so 12 acts as a
    // floor.
    lte_output_add_sc_range(r.out, 1, 0, 6);
    EXPECT_EQ(lte_output_get_min_symbols(r.out), 12);
    TxRig r2(4, 0, 7680000, 0);
    lte_output_add_sc_range(r2.out, 0, -150, 300);
    lte_output_add_sc_range(r2.out, 2, -10, 200); // overlaps: the larger count per sub-carrier
    lte_output_add_sc_range(r2.out, 0, 100, 50);  // twice on the same row counts twice
    // Row 0 counts 1 on [-150, 150) and 2 on [100, 150), which gives 350. Row 2 covers [-10, 190)
    // and adds only the 40 sub-carriers from 150 to 189 that row 0 leaves free, since elsewhere
    // its count is no larger. The sum is 390.
    EXPECT_EQ(lte_output_get_min_symbols(r2.out), 300 + 40 + 50);
    // The FFT has 512 sub-carriers, so the lowest index is -256 and a range starting at -257 must
    // abort.
    EXPECT_DEATH(lte_output_add_sc_range(r.out, 0, -257, 2), "sc_start >= -n2");
    EXPECT_EQ(lte_output_get_subband_offset(0, 1, 8, 0, 7680000), 0);
    // e = 512 - 16 = 496 sub-carriers apart, centred on the port.
    EXPECT_EQ(lte_output_get_subband_offset(0, 2, 8, 0, 7680000), -248 * 15000);
    EXPECT_EQ(lte_output_get_subband_offset(1, 2, 8, 0, 7680000), 248 * 15000);
    // At 30.72 MHz with 30 kHz spacing the FFT has 1024 points, and without overlap the sub-bands
    // lie 1024 sub-carriers apart. Index 2 of 4 sits half a step above the centre, hence 512.
    EXPECT_EQ(lte_output_get_subband_offset(2, 4, 0, 1, 30720000), 512 * 30000);
}

// Two carrier streams on one symbol: the outputs add sample by sample.
TEST(LteOutputMix, StreamsAdd)
{
    // Sends one TTI with either modulator or both and returns its samples, so that the mixed
    // signal can be checked against the sum of the two separate runs.
    auto run = [](bool a, bool b) {
        Sink sink;
        LteOutputConfig c = out_config(4, 0, 7680000, 1, &sink, nullptr);
        LteOutput *o = lte_output_create_async(&c);
        TestMod ma, mb;
        ma.n_sc = 300;
        mb.n_sc = 120;
        mb.tti = 77;
        LteOutputModDesc da{&ma, nullptr, TestMod::put, nullptr, 0};
        // The half sub-carrier offset, against 0 for the first modulator, is what puts this one on
        // a carrier stream of its own.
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
    // The tolerance covers float rounding, because the mixed run need not add in the same order as
    // this loop does.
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
        // Guards the fixed arrays below, as symbol is used directly as an index.
        if (symbol < 0 || symbol >= LTE_OUTPUT_MAX_SYMB)
            return;
        // The flag is recorded before this modulator may set it, so seen holds what arrived and
        // not what was left behind. A later call for the same symbol overwrites the value, so the
        // test sees that of the second subframe.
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
    // The layout is set once and serves both subframes below, which is why each symbol counts two
    // calls.
    for (LteOutputMod *r : {r1, r2})
        lte_output_mod_set_subframe(r, &sl);
    for (int sf = 0; sf < 2; sf++) {
        lte_output_set_timestamp(o, 7680 * sf);
        lte_output_subframe(o);
        lte_output_wait(o);
    }
    for (int l = 0; l < sl.n_symb; l++) {
        EXPECT_EQ(first.calls[l], 2) << l;
        // The setter raised the flag on odd symbols in the first subframe, so a zero here in the
        // second one shows that it was cleared in between. The second modulator, registered later,
        // sees 1 on odd symbols and 0 on even ones.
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
        // Symbol 0 takes 40 + 512 samples and the prefix of symbol 1 another 36, so the body
        // starts at sample 588.
        int start = 512 + 40 + 36;
        double e = 0, r0 = 0;
        for (int k = -150; k < 150; k++) {
            // A direct DFT of the body at sub-carrier k. Dividing by 512 brings the result back to
            // the scale of the symbols that were sent.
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
    // The run without clipping calibrates the measurement: its error is almost zero, so what the
    // clipped run shows comes from clipping. That run must gain more than 2 dB, and its error
    // limit of 0.1 leaves some room above the configured 0.08.
    EXPECT_LT(e0, 1e-5);
    EXPECT_LT(p1, p0 - 2.0);
    EXPECT_LT(e1, 0.1);
}

TEST(LteOutputSecondary, StreamTableRules)
{
    TxRig r(4, 0, 7680000, 0);
    ASSERT_NE(r.reg, nullptr);
    int a = lte_output_add_stream(r.reg, LTE_OST_PRACH, 6144, 1, 0);
    // Asking again with the same parameters returns the existing index and takes no new place in
    // the table. The same id with another FFT length aborts instead.
    EXPECT_EQ(lte_output_add_stream(r.reg, LTE_OST_PRACH, 6144, 1, 0), a);
    EXPECT_NE(a, lte_output_mod_get_stream(r.reg));
    EXPECT_DEATH(lte_output_add_stream(r.reg, LTE_OST_PRACH, 3072, 1, 0), "fft_len == fft_len");
    // A death test runs its statement in a child process, so id 2 is not entered in this process
    // and the loop below can still add it with valid parameters.
    EXPECT_DEATH(lte_output_add_stream(r.reg, 2, 6144, 1, 0.5f), "sub_carrier_offset == 0");
    // The main stream and seven secondary ones fill the table.
    for (int id = 2; id < 8; id++)
        lte_output_add_stream(r.reg, id, 1024, 1, 0);
    EXPECT_DEATH(lte_output_add_stream(r.reg, 8, 1024, 1, 0), "n_streams < LTE_OUTPUT_MAX_STREAMS");
    // The table holds eight streams, so index 8 is the first one past its end.
    EXPECT_DEATH(lte_output_add_symbol(r.reg, 8, 0, 10, 0, 0, 0), "stream_index");
    lte_output_add_symbol(r.reg, a, 100, 10, 1, 0, 0);
    // A second entry for the same start must agree on the prefix length. 11 against the 10
    // registered above aborts.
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
            // The modulator is called for the main symbols too, and those carry no range to widen.
            // The symbol under construction comes in through b->spare.
            if (stream == 0)
                return;
            RangeMod *m = static_cast<RangeMod *>(opaque);
            LteOutputSymb *sy = static_cast<LteOutputSymb *>(b->spare);
            // The steps try a first range, one below it with a hole between, an empty one, an
            // overlap and one above. From an empty start, {10, 5} gives [10, 15), then {3, 2}
            // widens it to [3, 15), hole included. {20, 0} changes nothing, and the last two move
            // the end to 24 and 31.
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
    // The second symbol starts at 7000 and, with its prefix, ends at 13244. That is past the 7680
    // samples of the first TTI, so two are sent.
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
        // With no sub-carriers on the main stream, the long symbol is the only source of energy in
        // the output.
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
        // The second modulator uses the index the first one obtained, since the stream table
        // belongs to the output and not to one modulator.
        m2.sec_stream = m.sec_stream;
        lte_output_add_symbol(r, m.sec_stream, 0, 1000, 5, 0, 0);
        // Same stream, start, prefix and value as the line above, so both modulators contribute to
        // one long symbol and their values add.
        lte_output_add_symbol(r2, m.sec_stream, 0, 1000, 5, 0, 0);
        // The removal comes after the symbol was registered but before it is built, so the pending
        // entry must not lead to a call on m2.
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

} // namespace
