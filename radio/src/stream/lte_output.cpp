// Transmit sample stream: inverse FFTs, cyclic prefixes, carrier and
// sub-band mixing, clipping, resampling and the in-order write-out.
#include "radio/lte_output.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "libcutils/list.h"
#include "libcutils/stack.h"
#include "radio/oran_stream.h"
#include "razovi/fft2.h"
#include "razovi/filter_design.h"
#include "razovi/papr_clip.h"
#include "razovi/resampler.h"
#include "razovi/sigutil.h"
#include "razovi/vec.h"

#include <math.h>
#include <string.h>

namespace
{

// Room per symbol record beyond its samples: the samples a time adjustment
// may insert ahead of it.
constexpr int MAX_INSERT = 64;
// Records of one subframe: 14 symbols, a leading and a trailing silent chunk.
constexpr int MAX_REC = LTE_OUTPUT_MAX_SYMB + 2;

// Kinds of record a subframe is cut into. lte_output_subframe lays the records out in time order
// and both write paths branch on the kind: an active record owns samples built by symbol_job, a
// silent one carries only counts, from which padding and zeros are written.
enum RecKind {
    REC_ACTIVE = 1,
    REC_SILENT = 2,
};

// One set of sub-carriers with its own transform size and sub-carrier offset. Entries sit in the
// streams array of LteOutput and are linked by address into main_list or sec_list, so the array
// must not move. Streams are not removed before lte_output_end, which keeps an index valid once
// handed out.
struct OutStream {
    ListHead link;
    int32_t index;
    int32_t stream_id;
    int32_t fft_len;
    float sub_carrier_offset; // sub-carriers
    int32_t half_sc;          // 1: the offset rounds to an odd number of half sub-carriers
    int32_t n_ant;
    Fft2Plan *plan;       // inverse, self-sorting, centred input
    CFloat *shift;        // e^(+j 2 pi offset k / fft_len), NULL for offset 0
    CFloat end_phase;     // e^(-j 2 pi offset)
    int32_t stride;       // row stride of a secondary stream's buffers
    ListHead new_symbols; // secondary: registered for the coming subframe, by start
    ListHead symbols;     // secondary: active, by start
    ListHead mods;
};

// One record of the subframe: an active symbol or a silent chunk.
struct OutRec {
    int32_t kind;
    int32_t symb;         // symbol index (active)
    int32_t n;            // samples of the symbol (cp + fft_len), internal rate
    int32_t cp;           // cyclic prefix, samples
    int32_t buf_pos;      // start of the prefix in the build buffers
    int32_t inserted;     // samples repeated ahead of the symbol
    int32_t inserted_out; // the same after the resampler, radio samples
    int32_t dropped;      // oldest unwritten samples dropped
    int64_t jump;         // time jump before the symbol, samples
    int32_t flags;        // LTE_OUTPUT_WRITE_END_OF_BURST, LTE_OUTPUT_WRITE_DISCONTINUITY
    float phase;          // frequency-shift phase at the first sample
    CFloat rot[LTE_OUTPUT_MAX_SUBBANDS];
    int64_t ts;       // timestamp of the first sample
    int32_t d;        // silent: samples after the time adjustment
    int32_t d_adj;    // silent: adjustment taken in (d - nominal)
    int32_t z;        // silent: zero samples to write
    int32_t terminal; // silent: trailing chunk or whole subframe
    int32_t n_silent; // silent: symbols
};

} // namespace

/// A symbol of a secondary stream. start and end are sample positions on the
/// axis of the current subframe (end = start + cp_len + fft_len of its
/// stream); they move back by each subframe's length at its end.
struct LteOutputSymb {
    ListHead link;
    int32_t start, end;
    int32_t cp_len;
    CFloat *buf; // n_ant rows of the stream's stride: the time samples once computed
    int32_t computed;
    OutStream *st;
    int32_t word1, word2; // first sub-carrier and sub-carrier count (fronthaul sections)
    int32_t n_users, max_users;
    // Allocated with max_users entries, the first of which is already counted in the structure
    // size. buf points behind them in the same block, so one tvk_free releases the symbol, its
    // users and its samples.
    struct {
        LteOutputMod *mod;
        int32_t value;
    } users[1];
};

// A registered modulator, linked twice: mod_list drives the callbacks and slot checks, the stream
// list drives put_symbol. Its place in the stream list matters, because the first entry is called
// with first set and overwrites the buffer, while later ones add to it.
struct LteOutputMod {
    LteOutput *s;
    ListHead link;        // in mod_list
    ListHead stream_link; // in its stream's modulator list
    int32_t stream;
    LteOutputModDesc desc;
    LteOutputSlot slot;
    LteOutputModStartFn *start_cb; // Optional.
};

// State of one transmitter. out[c] holds samples at the radio rate: those in [written, fill) are
// finished but not yet handed to the write callback. Between subframes output_timestamp equals
// write_sync_timestamp + fill - written, which lte_output_write_sync_last asserts; code that
// changes one of these four must keep the others in step.
struct LteOutput {
    LteOutputConfig cfg;
    int32_t fft_len;
    int32_t fs;                               // internal rate, Hz
    int32_t spms;                             // radio samples per millisecond
    int32_t n_chan;                           // n_ant x n_subband
    int32_t e;                                // sub-band width, sub-carriers
    int32_t total;                            // width of the frequency buffers
    int64_t sb_freq[LTE_OUTPUT_MAX_SUBBANDS]; // Hz, in [0, fs)
    int64_t sb_acc[LTE_OUTPUT_MAX_SUBBANDS];  // phase accumulators mod fs
    int64_t sb_t_prev;
    float two_pi_fs;

    ListHead mod_list;
    int32_t n_mods;
    int32_t max_write_len;
    int32_t n_active_sc; // -1 until counted
    uint16_t *sc_count;  // 3 rows of fft_len

    ListHead main_list, sec_list;
    OutStream streams[LTE_OUTPUT_MAX_STREAMS];
    int32_t n_streams;

    Resampler *rs;
    int32_t rs_up, rs_down;
    int32_t produced; // output samples of the current subframe
    CFloat *rs_in[LTE_OUTPUT_MAX_CHANNELS];
    CFloat *rs_tmp[LTE_OUTPUT_MAX_CHANNELS];
    int32_t rs_in_len, rs_tmp_len;

    CFloat *out[LTE_OUTPUT_MAX_CHANNELS];
    int32_t out_len;

    int32_t started;
    float fs_step;  // frequency shift, radians per internal sample
    float fs_phase; // current phase
    PaprClip *clip;

    OutRec rec[MAX_REC];
    int32_t n_rec;
    // Maps a symbol job's instance number to its entry in rec. The two differ by one when a
    // leading silent chunk takes entry 0.
    int32_t active_rec[LTE_OUTPUT_MAX_SYMB];
    LteOutputSlot layout;
    DsuJobList jobs;
    int32_t sf_len;
    // Running sum of symbol lengths: symbol l covers [sym_off[l], sym_off[l + 1]) on the subframe
    // axis, which is also the axis of the secondary symbols.
    int32_t sym_off[LTE_OUTPUT_MAX_SYMB + 1];

    // Positive when the output must gain time, negative when it must lose it. The next records
    // consume it, and a negative remainder carries over to later ones.
    int64_t adj; // pending time adjustment, samples
    int64_t output_timestamp;
    int32_t time_set;
    int64_t write_sync_timestamp;
    int32_t fill, written;
    int32_t disc_pending;

    // Split 7.2: the fronthaul that sends the symbols instead of samples.
    OranTx *oran;
    int32_t n_main;             // main streams (U-plane section ids 1 .. n_main)
    int32_t act_first, act_end; // span of the active sub-carriers, buffer columns
};

namespace
{

// Longest symbol the buffers are sized for: the largest prefix accepted by lte_output_subframe, 77
// x rate_mult, plus the body. With rate_mult 16 and mu 0 this is 1232 + 2048 = 3280 samples.
int32_t
sym_max_in(const LteOutput *s)
{
    return 77 * s->cfg.rate_mult + s->fft_len;
}

// Output samples one symbol record may give, rounded up, plus one batch of
// the resampler, which grows with the up-sampling factor (up to 2 x up
// outputs at once).
int32_t
sym_max_out(const LteOutput *s)
{
    int32_t in = sym_max_in(s) + MAX_INSERT;
    if (!s->rs)
        return in;
    // Example for 30.72 MHz to 23.04 MHz, so up 3 and down 4, with 3280 + 64 = 3344 input samples:
    // 2508 rounded up, plus 6, plus 64 gives 2578. The larger input count, 3344, is then returned,
    // so the result is not below the internal size.
    int64_t o = ((int64_t)in * s->rs_up + s->rs_down - 1) / s->rs_down + 2 * (int64_t)s->rs_up + 64;
    return (int32_t)(o > in ? o : in);
}

void
free_out_buffers(LteOutput *s)
{
    for (int c = 0; c < LTE_OUTPUT_MAX_CHANNELS; c++) {
        tvk_free(s->out[c]);
        s->out[c] = nullptr;
    }
}

// Sizes and allocates the output buffers from the current rate ratio, gap limit and max_write_len,
// so those must be set first. The int result and opaque argument let it run through
// dsu_thread_pool_call as well as directly. On failure the buffers already obtained stay in s->out
// for the caller to deal with.
int
alloc_out_buffers(void *opaque)
{
    LteOutput *s = static_cast<LteOutput *>(opaque);
    int32_t per = sym_max_out(s);
    if (per < s->cfg.max_gap_zeros)
        per = s->cfg.max_gap_zeros;
    int64_t len = (int64_t)LTE_OUTPUT_MAX_SYMB * 2 * per + s->max_write_len + 64;
    // The resampled subframe, leftovers and zero runs must fit: checked
    // against the rate ratio, not only the internal symbol size.
    TVK_ASSERT(len >= (int64_t)MAX_REC * sym_max_out(s));
    s->out_len = (int32_t)len;
    for (int c = 0; c < s->n_chan; c++) {
        s->out[c] = static_cast<CFloat *>(tvk_mallocz((size_t)len * sizeof(CFloat)));
        if (!s->out[c])
            return -1;
    }
    return 0;
}

// Finds or creates the stream for an id. Main streams may coexist with different sub-carrier
// offsets, one entry per offset, while a secondary id must come back with the same size, antennas
// and offset. n_streams grows only after the last allocation has succeeded, so a failed attempt
// leaves its slot free for reuse.
OutStream *
add_stream(LteOutput *s, int stream_id, int fft_len, int n_ant, float offset)
{
    for (int i = 0; i < s->n_streams; i++) {
        OutStream *oms = &s->streams[i];
        if (oms->stream_id != stream_id)
            continue;
        TVK_ASSERT(oms->fft_len == fft_len);
        TVK_ASSERT(oms->n_ant == n_ant);
        if (oms->sub_carrier_offset == offset)
            return oms;
        TVK_ASSERT(stream_id == LTE_OST_MAIN);
    }
    TVK_ASSERT(s->n_streams < LTE_OUTPUT_MAX_STREAMS);
    OutStream *os = &s->streams[s->n_streams];
    memset(os, 0, sizeof(*os));
    os->index = s->n_streams;
    os->stream_id = stream_id;
    os->fft_len = fft_len;
    os->sub_carrier_offset = offset;
    os->half_sc = oran_half_sc(offset);
    os->n_ant = n_ant;
    // Rows are rounded up to a multiple of 8 samples: a length of 839 gives a stride of 840.
    os->stride = (fft_len + 7) & ~7;
    init_list_head(&os->mods);
    init_list_head(&os->new_symbols);
    init_list_head(&os->symbols);
    if (s->oran) {
        // The radio unit transforms: no plan, no shift.
        os->end_phase = CFloat{1.0f, 0.0f};
        s->n_streams++;
        list_add_tail(&os->link, stream_id == LTE_OST_MAIN ? &s->main_list : &s->sec_list);
        if (stream_id == LTE_OST_MAIN)
            oran_tx_set_n_main(s->oran, ++s->n_main);
        return os;
    }
    os->plan = fft2_init(fft_len, FFT2_INVERSE | FFT2_SELF_SORTING | FFT2_HALF_BW_FS);
    if (!os->plan)
        return nullptr;
    os->end_phase = CFloat{1.0f, 0.0f};
    if (offset != 0.0f) {
        os->shift = static_cast<CFloat *>(tvk_malloc((size_t)fft_len * sizeof(CFloat)));
        if (!os->shift) {
            fft2_end(os->plan);
            os->plan = nullptr;
            return nullptr;
        }
        for (int k = 0; k < fft_len; k++) {
            double th = 2.0 * M_PI * offset * k / fft_len;
            os->shift[k] = CFloat{(float)cos(th), (float)sin(th)};
        }
        // The prefix repeats the tail of the body, but the shift there is fft_len samples too far
        // on. Multiplying by this constant takes that back: for an offset of 0.5 the tail must be
        // negated, since e^(-j pi) is -1.
        double th = -2.0 * M_PI * offset;
        os->end_phase = CFloat{(float)cos(th), (float)sin(th)};
    }
    s->n_streams++;
    list_add_tail(&os->link, stream_id == LTE_OST_MAIN ? &s->main_list : &s->sec_list);
    return os;
}

// Where symbol jobs build their samples. Without a resampler they build straight into the output
// buffer and nothing is copied later; with one they build into rs_in and append_active resamples
// from there.
CFloat *
build_base(LteOutput *s, int c)
{
    return s->rs ? s->rs_in[c] : s->out[c];
}

// Writes count samples from the written index with @p flags.
void
do_write(LteOutput *s, int count, int flags)
{
    if (count <= 0)
        return;
    const CFloat *ptr[LTE_OUTPUT_MAX_CHANNELS];
    for (int c = 0; c < s->n_chan; c++)
        ptr[c] = s->out[c] + s->written;
    // A pending discontinuity is reported on the first write after the jump, whether samples or
    // padding. The early return above keeps it pending when there is nothing to write.
    if (s->disc_pending) {
        flags |= LTE_OUTPUT_WRITE_DISCONTINUITY;
        s->disc_pending = 0;
    }
    s->cfg.write(s->cfg.opaque, ptr, count, s->write_sync_timestamp, flags);
    s->written += count;
    s->write_sync_timestamp += count;
}

// Hands out pending samples in blocks of max_write_len and keeps a shorter remainder unless final
// is set. With a length of 1000 and 2500 pending, two blocks go out and 500 stay; with final set
// those 500 follow and carry the flags. A length of 0 means no blocking, so everything goes out at
// once.
void
flush(LteOutput *s, bool final, int flags)
{
    int L = s->max_write_len;
    int pending = s->fill - s->written;
    if (L == 0) {
        do_write(s, pending, final ? flags : 0);
        return;
    }
    // The strict comparison leaves the last full block to the write below, so that the flags of a
    // final flush land on the last block even when the count divides evenly: 2000 pending at
    // length 1000 is one write here and one there.
    while (pending > L) {
        do_write(s, L, 0);
        pending -= L;
    }
    if (pending == L || (final && pending > 0))
        do_write(s, pending, final ? flags : 0);
}

// Passes time without samples: the callback gets a null pointer and only write_sync_timestamp
// moves. Pending samples must be flushed first, or the padding would take the timestamp that
// belongs to them.
void
write_padding(LteOutput *s, int count)
{
    if (count <= 0)
        return;
    int flags = LTE_OUTPUT_WRITE_PAD;
    if (s->disc_pending) {
        flags |= LTE_OUTPUT_WRITE_DISCONTINUITY;
        s->disc_pending = 0;
    }
    s->cfg.write(s->cfg.opaque, nullptr, count, s->write_sync_timestamp, flags);
    s->write_sync_timestamp += count;
}

void
append_silent(LteOutput *s, OutRec *r)
{
    int32_t d = r->d, z = r->z;
    if (s->rs) {
        // Asks the resampler how many outputs the nominal gap is worth, since an internal-rate
        // count means nothing at the radio rate.
        int32_t adv = resampler_out_count(s->rs, r->n);
        // Every subframe that ends silent gives exactly a millisecond of
        // radio samples.
        int32_t d_out = (r->terminal ? s->spms - s->produced : adv) + r->d_adj;
        if (d_out < 0)
            d_out = 0;
        if (z > d_out)
            z = d_out;
        // silent_rec advanced the clock by the internal-rate length. The difference replaces it
        // with the number of radio samples really given.
        s->output_timestamp += d_out - r->d;
        s->produced += d_out;
        d = d_out;
    }
    // Padding comes first and the zeros last, so the zeros directly precede whatever follows the
    // gap. The samples before the gap are flushed as the end of a burst, even a block shorter than
    // max_write_len, because their time lies before the padding.
    if (d - z > 0) {
        flush(s, true, LTE_OUTPUT_WRITE_END_OF_BURST);
        write_padding(s, d - z);
    }
    if (z > 0) {
        TVK_ASSERT(s->fill + z <= s->out_len);
        for (int c = 0; c < s->n_chan; c++)
            memset(s->out[c] + s->fill, 0, (size_t)z * sizeof(CFloat));
        s->fill += z;
        flush(s, false, 0);
    }
    // The hook still sees one call per silent symbol, with a null buffer, so its symbol count
    // keeps pace with the subframe.
    if (s->cfg.symbol_hook)
        for (int k = 0; k < r->n_silent; k++)
            s->cfg.symbol_hook(s->cfg.symbol_hook_opaque, nullptr, s->fft_len, 0);
}

// Appends one built symbol to the output: time jump, repeated samples, frequency shift, optional
// resampling, then the flush. It must run in record order, since the resampler, fill and the
// timestamps carry over from one record to the next.
void
append_active(LteOutput *s, OutRec *r)
{
    // Samples still pending belong to the time before the jump, so they must leave before the
    // write timestamp moves.
    if (r->flags & LTE_OUTPUT_WRITE_DISCONTINUITY) {
        flush(s, true, 0);
        s->write_sync_timestamp += r->jump;
        s->disc_pending = 1;
    }
    int32_t len = r->n + r->inserted;
    int32_t start = r->buf_pos - r->inserted;
    CFloat *base[LTE_OUTPUT_MAX_CHANNELS];
    for (int c = 0; c < s->n_chan; c++) {
        base[c] = build_base(s, c) + start;
        // Fills the room left ahead of the symbol with copies of its first sample. This waits
        // until the jobs are done, as that sample does not exist earlier, and precedes the
        // frequency shift so that the copies are shifted too.
        for (int k = 0; k < r->inserted; k++)
            base[c][k] = base[c][r->inserted];
    }
    if (s->fs_step != 0.0f)
        freq_shift_multi(base, base, len, s->n_chan, s->fs_step, r->phase);
    if (!s->rs) {
        // The record's position was predicted before the jobs ran. If an earlier record had
        // appended a different amount, the symbol would lie in the wrong place in the output
        // buffer.
        TVK_ASSERT(s->fill == start);
        s->fill += len;
        // Skips the oldest unwritten samples. This may reach into the preceding symbols still
        // pending; dropped is at most this symbol's length, which has just been added, so written
        // cannot pass fill.
        s->written += r->dropped;
    } else {
        const CFloat *in[LTE_OUTPUT_MAX_CHANNELS];
        for (int c = 0; c < s->n_chan; c++)
            in[c] = base[c];
        // rs_tmp holds the outputs of the largest record at this rate ratio.
        TVK_ASSERT(len <= sym_max_in(s) + MAX_INSERT);
        int m = resampler_process(s->rs, s->rs_tmp, in, 0, len);
        int ins = r->inserted_out;
        TVK_ASSERT(m <= s->rs_tmp_len && s->fill + ins + m <= s->out_len);
        for (int c = 0; c < s->n_chan; c++) {
            CFloat *o = s->out[c] + s->fill;
            CFloat first = m > 0 ? s->rs_tmp[c][0] : CFloat{0.0f, 0.0f};
            for (int k = 0; k < ins; k++)
                o[k] = first;
            memcpy(o + ins, s->rs_tmp[c], (size_t)m * sizeof(CFloat));
        }
        s->fill += ins + m;
        s->produced += ins;
        s->produced += m;
        // The clock was advanced by the internal-rate length when the record was laid out; this
        // swaps it for the resampler's real output count, which can vary from symbol to symbol.
        s->output_timestamp += m - len;
        // With a resampler a negative adjustment is taken from radio samples not yet written. If
        // too few are pending, the rest stays in adj: for adj -50 and 30 pending, 30 are dropped
        // and -20 remains.
        if (s->adj < 0) {
            int64_t k = -s->adj;
            if (k > s->fill - s->written)
                k = s->fill - s->written;
            s->written += (int32_t)k;
            s->output_timestamp -= k;
            s->adj += k;
        }
    }
    // A flag that closes a burst or marks a jump forces a final flush, so the record does not wait
    // for a full block. Otherwise a remainder shorter than max_write_len stays for the next
    // record.
    int fl = r->flags & (LTE_OUTPUT_WRITE_END_OF_BURST | LTE_OUTPUT_WRITE_DISCONTINUITY);
    flush(s, fl != 0, fl);
}

// multi_write: every record goes out on its own with its own timestamp.
void
write_multi(LteOutput *s, OutRec *r)
{
    CFloat *base[LTE_OUTPUT_MAX_CHANNELS];
    if (r->kind == REC_SILENT) {
        // The gap is split as in append_silent, padding first and zeros last, but each part gets
        // its timestamp from the record: with d 2192 and z 256, padding covers ts to ts + 1936 and
        // the zeros start there.
        int pad = r->d - r->z;
        if (pad > 0)
            s->cfg.write(s->cfg.opaque, nullptr, pad, r->ts,
                         LTE_OUTPUT_WRITE_PAD | LTE_OUTPUT_WRITE_MULTI);
        if (r->z > 0) {
            for (int c = 0; c < s->n_chan; c++) {
                base[c] = s->out[c] + r->buf_pos;
                memset(base[c], 0, (size_t)r->z * sizeof(CFloat));
            }
            s->cfg.write(s->cfg.opaque, base, r->z, r->ts + pad, LTE_OUTPUT_WRITE_MULTI);
        }
        if (s->cfg.symbol_hook)
            for (int k = 0; k < r->n_silent; k++)
                s->cfg.symbol_hook(s->cfg.symbol_hook_opaque, nullptr, s->fft_len, 0);
        return;
    }
    int32_t len = r->n + r->inserted;
    for (int c = 0; c < s->n_chan; c++) {
        base[c] = s->out[c] + r->buf_pos - r->inserted;
        for (int k = 0; k < r->inserted; k++)
            base[c][k] = base[c][r->inserted];
    }
    if (s->fs_step != 0.0f)
        freq_shift_multi(base, base, len, s->n_chan, s->fs_step, r->phase);
    // Here the dropped samples come off the front of this very record, as nothing is left pending
    // from earlier ones in this mode.
    for (int c = 0; c < s->n_chan; c++)
        base[c] += r->dropped;
    s->cfg.write(s->cfg.opaque, base, len - r->dropped, r->ts, r->flags | LTE_OUTPUT_WRITE_MULTI);
}

/* ---- Secondary streams ---- */

void
symb_free(LteOutputSymb *sy)
{
    tvk_free(sy);
}

void
free_symb_list(ListHead *l)
{
    // The safe variant of the loop is needed because the body frees the entry it stands on.
    LteOutputSymb *sy, *n;
    list_for_each_entry_safe(sy, n, l, link)
    {
        list_del(&sy->link);
        symb_free(sy);
    }
}

// Inserts @p sy into @p l, ordered by start (after equal starts).
void
symb_insert(ListHead *l, LteOutputSymb *sy)
{
    LteOutputSymb *x;
    list_for_each_entry(x, l, link)
    {
        // The strict comparison keeps equal starts in the order of insertion. The ascending order
        // is what lets compute_secondary, add_secondary and oran_longs stop at the first symbol
        // that starts too late.
        if (x->start > sy->start) {
            list_add_tail(&sy->link, &x->link);
            return;
        }
    }
    list_add_tail(&sy->link, l);
}

// The time samples of a secondary symbol: every user places its
// sub-carriers (the first overwrites), then each antenna row is transformed.
void
symb_compute(LteOutputSymb *sy)
{
    OutStream *st = sy->st;
    size_t n = (size_t)st->n_ant * st->stride;
    DsuStackGuard fbuf(n * sizeof(CFloat));
    CFloat *f = fbuf.as<CFloat>();
    // Sub-carriers that no user writes must be zero. A symbol whose users have all been removed
    // thus turns into silence.
    memset(f, 0, n * sizeof(CFloat));
    LteOutputBuf b{f, st->stride, 1, nullptr, sy, 0};
    for (int u = 0; u < sy->n_users; u++) {
        LteOutputMod *m = sy->users[u].mod;
        m->desc.put_symbol(m->desc.opaque, &b, sy->users[u].value, st->index, m);
        b.first = 0;
    }
    for (int a = 0; a < st->n_ant; a++)
        fft2_exec(st->plan, sy->buf + (size_t)a * st->stride, f + (size_t)a * st->stride, nullptr,
                  0);
    // A symbol can reach into later subframes. The flag keeps its users from being called again
    // there, and the samples stay in buf until secondary_end frees it.
    sy->computed = 1;
}

// Computes, before the symbol jobs run, every secondary symbol that overlaps
// the active output symbols [p0, p1) of the subframe.
void
compute_secondary(LteOutput *s, int32_t p0, int32_t p1)
{
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        LteOutputSymb *sy;
        list_for_each_entry(sy, &st->symbols, link)
        {
            if (sy->start >= p1)
                break;
            // Running this ahead of the parallel jobs matters because two output symbols may
            // overlap the same secondary symbol; the jobs then only read buf.
            if (sy->end > p0 && !sy->computed)
                symb_compute(sy);
        }
    }
}

// Adds the part of secondary symbol @p sy inside output symbol @p r, whose
// span on the subframe axis is [o0, o1). Output sample k takes sample
// (k - start - cp_len) mod fft_len: the prefix is the cyclic wrap.
void
add_symb_samples(LteOutput *s, const OutRec *r, const LteOutputSymb *sy, int32_t o0, int32_t o1)
{
    const OutStream *st = sy->st;
    // No shift is applied in this function, so a stream with a sub-carrier offset would come out
    // at the wrong frequency.
    TVK_ASSERT(st->sub_carrier_offset == 0.0f);
    int32_t k0 = sy->start > o0 ? sy->start : o0;
    int32_t k1 = sy->end < o1 ? sy->end : o1;
    int32_t N = st->fft_len;
    // The second modulo makes the index non-negative, since C++ keeps the sign of the dividend.
    // With start 100, cp_len 20, fft_len 1024 and k0 100 the remainder is -20, so the copy begins
    // at 1004, in the tail of the body.
    int32_t idx0 = (int32_t)((((int64_t)k0 - sy->start - sy->cp_len) % N + N) % N);
    for (int a = 0; a < st->n_ant; a++) {
        CFloat *dst = build_base(s, a) + r->buf_pos + (k0 - o0);
        const CFloat *src = sy->buf + (size_t)a * st->stride;
        int32_t idx = idx0;
        for (int32_t k = k0; k < k1;) {
            // One run ends at the end of the overlap or of the transform, whichever comes first,
            // and the next restarts at index 0. In the example above the first run is the 20
            // prefix samples. The factor 2 in the add counts real and imaginary parts as separate
            // floats.
            int32_t run = k1 - k < N - idx ? k1 - k : N - idx;
            vec_add(&dst[0].re, 2 * run, &dst[0].re, &src[idx].re);
            dst += run;
            k += run;
            idx = 0;
        }
    }
}

void
add_secondary(LteOutput *s, const OutRec *r)
{
    int32_t o0 = s->sym_off[r->symb], o1 = s->sym_off[r->symb + 1];
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        LteOutputSymb *sy;
        list_for_each_entry(sy, &st->symbols, link)
        {
            if (sy->start >= o1)
                break;
            if (sy->end > o0)
                add_symb_samples(s, r, sy, o0, o1);
        }
    }
}

// Subframe start: the symbols registered for it become active.
void
secondary_start(LteOutput *s)
{
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        LteOutputSymb *sy, *n;
        list_for_each_entry_safe(sy, n, &st->new_symbols, link)
        {
            // Re-sorting on insertion is required: symbols left over from the previous subframe
            // are still in the active list and may start before or after the new ones.
            list_del(&sy->link);
            symb_insert(&st->symbols, sy);
        }
    }
}

// Subframe end: the active symbols move back by the subframe's length;
// those that have ended are freed.
void
secondary_end(LteOutput *s)
{
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        LteOutputSymb *sy, *n;
        list_for_each_entry_safe(sy, n, &st->symbols, link)
        {
            sy->start -= s->sf_len;
            sy->end -= s->sf_len;
            // end is exclusive, so 0 or less means nothing is left for the next subframe. With a
            // length of 30720, a symbol ending at 30720 moves to 0 and is freed, while one ending
            // at 30721 keeps a last sample.
            if (sy->end < 1) {
                list_del(&sy->link);
                symb_free(sy);
            }
        }
    }
}

// Per-thread scratch of a symbol job.
void
symbol_job(DsuJob *job, void *opaque, int)
{
    LteOutput *s = static_cast<LteOutput *>(opaque);
    // Jobs may run at the same time. Each one writes its own record's range of the build buffers
    // and uses its own scratch, so put_symbol must cope with parallel calls for different symbols.
    OutRec *r = &s->rec[s->active_rec[job->instance]];
    int N = s->fft_len, total = s->cfg.n_ant * s->total;
    DsuStackGuard fbuf((size_t)total * sizeof(CFloat));
    DsuStackGuard mbuf(s->clip ? (size_t)s->total + 16 : 16);
    DsuStackGuard win((size_t)N * sizeof(CFloat));
    DsuStackGuard win2((size_t)N * sizeof(CFloat));
    DsuStackGuard tmp((size_t)N * sizeof(CFloat));
    DsuStackGuard work(s->clip ? (size_t)s->clip->os_len * sizeof(CFloat) : 16);
    CFloat *f = fbuf.as<CFloat>();
    uint8_t *mask = s->clip ? mbuf.as<uint8_t>() : nullptr;
    int ovl = s->cfg.n_overlap_scs, nsb = s->cfg.n_subband;
    bool any = false;

    OutStream *os;
    list_for_each_entry(os, &s->main_list, link)
    {
        // A stream whose modulators were all removed stays in the list and is passed over here,
        // leaving any untouched so that the next stream can still overwrite.
        if (list_empty(&os->mods))
            continue;
        memset(f, 0, (size_t)total * sizeof(CFloat));
        if (mask)
            memset(mask, 0, (size_t)s->total);
        LteOutputBuf b{f, s->total, 1, mask, nullptr, 0};
        LteOutputMod *m;
        list_for_each_entry(m, &os->mods, stream_link)
        {
            m->desc.put_symbol(m->desc.opaque, &b, r->symb, os->index, m);
            b.first = 0;
        }
        // The hook gets the full-width sub-carriers of the stream, before the split into sub-bands
        // and before clipping.
        if (s->cfg.symbol_hook)
            s->cfg.symbol_hook(s->cfg.symbol_hook_opaque, f, s->total, s->total);
        for (int a = 0; a < s->cfg.n_ant; a++) {
            for (int i = 0; i < nsb; i++) {
                // Channels are grouped by sub-band: with 2 antennas, channel 3 is antenna 1 of
                // sub-band 1.
                int c = i * s->cfg.n_ant + a;
                CFloat *w = win.as<CFloat>();
                // The window is copied because clearing the overlap would otherwise destroy
                // sub-carriers that the neighbouring sub-band still has to read.
                memcpy(w, f + (size_t)a * s->total + (size_t)i * s->e, (size_t)N * sizeof(CFloat));
                // Each shared sub-carrier goes out once: the lower half of an
                // overlap on the lower sub-band, the upper half on the upper.
                if (i > 0)
                    memset(w, 0, (size_t)ovl * sizeof(CFloat));
                if (i < nsb - 1)
                    memset(w + N - ovl, 0, (size_t)ovl * sizeof(CFloat));
                if (s->clip) {
                    papr_clip_process(s->clip, win2.as<CFloat>(), w, mask + (size_t)i * s->e,
                                      work.as<CFloat>());
                    w = win2.as<CFloat>();
                }
                CFloat *dst = build_base(s, c) + r->buf_pos;
                CFloat *body = dst + r->cp;
                // The first stream can be transformed straight into the build buffer if the body
                // is aligned to 16 bytes. Later streams need the scratch buffer, as their samples
                // are added to what is already there.
                bool direct = !any && (((uintptr_t)body & 15) == 0);
                CFloat *t = direct ? body : tmp.as<CFloat>();
                fft2_exec(os->plan, t, w, nullptr, 0);
                if (nsb > 1)
                    vec_cmul_scalar(t, N, t, r->rot[i]);
                // The shift counts from the first body sample and must be applied before the
                // prefix is taken; the prefix then needs end_phase to continue the same rotation
                // backwards.
                if (os->shift)
                    vec_cmul(t, N, t, os->shift);
                // The first stream overwrites, so the build buffers need no clearing between
                // subframes. The following streams add to both body and prefix.
                if (!any) {
                    if (!direct)
                        memcpy(body, t, (size_t)N * sizeof(CFloat));
                    if (os->shift)
                        vec_cmul_scalar(dst, r->cp, t + N - r->cp, os->end_phase);
                    else
                        memcpy(dst, t + N - r->cp, (size_t)r->cp * sizeof(CFloat));
                } else {
                    vec_add(&body[0].re, 2 * N, &body[0].re, &t[0].re);
                    if (os->shift)
                        vec_cmadd_scalar(dst, r->cp, dst, t + N - r->cp, os->end_phase);
                    else
                        vec_add(&dst[0].re, 2 * r->cp, &dst[0].re, &t[N - r->cp].re);
                }
            }
        }
        any = true;
    }
    // With no main stream active the buffer still holds old samples, and the secondary symbols are
    // added rather than stored, so it has to be zeroed first.
    if (!any)
        for (int c = 0; c < s->n_chan; c++)
            memset(build_base(s, c) + r->buf_pos, 0, (size_t)r->n * sizeof(CFloat));
    if (!list_empty(&s->sec_list))
        add_secondary(s, r);
}

// Lays out a silent chunk of d nominal samples covering k symbols and lets it absorb the pending
// time adjustment, which costs no signal here. The record is cleared first, so the caller must set
// buf_pos afterwards.
void
silent_rec(LteOutput *s, OutRec *r, int d, int k, bool terminal)
{
    memset(r, 0, sizeof(*r));
    r->kind = REC_SILENT;
    r->n_silent = k;
    r->terminal = terminal;
    r->n = d; // nominal length, internal samples
    if (s->adj > 0) {
        r->d_adj = (int32_t)s->adj;
        s->adj = 0;
    } else if (s->adj < 0) {
        // A gap cannot shrink below zero. With d 2192 and an adjustment of -3000, the chunk
        // disappears and -808 is left for the following records.
        int64_t h = -s->adj < d ? -s->adj : d;
        r->d_adj = -(int32_t)h;
        s->adj += h;
    }
    // With a resampler the adjustment counts radio samples and is applied
    // to the output count when the chunk is appended.
    r->d = s->rs ? d : d + r->d_adj;
    r->ts = s->output_timestamp;
    s->output_timestamp += r->d;
    int32_t dz = d + r->d_adj;
    // The tail of the gap goes out as real zeros, up to max_gap_zeros, and the rest as padding. A
    // gap of 2192 with a limit of 256 gives 1936 padding and 256 zeros.
    r->z = dz < s->cfg.max_gap_zeros ? dz : s->cfg.max_gap_zeros;
}

// Each transform starts its sub-band at phase zero, so the carrier between sub-band and composite
// centre needs a phase that continues from symbol to symbol. T is the time of the first body
// sample. This keeps state in sb_acc and sb_t_prev, which is why it runs while records are laid
// out and not in the parallel jobs.
void
subband_rotations(LteOutput *s, OutRec *r, int64_t T)
{
    if (s->cfg.n_subband < 2)
        return;
    int32_t dt = (int32_t)(T - s->sb_t_prev);
    for (int i = 0; i < s->cfg.n_subband; i++) {
        // The phase is held as an integer modulo fs, one turn being fs, so no rounding error
        // builds up over time. Only the final angle is converted to float.
        int64_t a = ((int64_t)dt * s->sb_freq[i] + s->sb_acc[i]) % s->fs;
        if (a < 0)
            a += s->fs;
        s->sb_acc[i] = a;
        float th = (float)a * s->two_pi_fs;
        r->rot[i] = CFloat{cosf(th), sinf(th)};
    }
    s->sb_t_prev = T;
}

// Split 7.2: the sub-carriers of main stream k for one symbol job of the
// fronthaul. The modulators may declare the range they filled; without one
// the active sub-carriers go out.
void
oran_fill(void *opaque, int k, int symbol, LteOutputBuf *b, int *sc_start, int *sc_end)
{
    LteOutput *s = static_cast<LteOutput *>(opaque);
    *sc_start = *sc_end = 0;
    OutStream *os = nullptr, *x;
    int i = 0;
    list_for_each_entry(x, &s->main_list, link)
    {
        // k counts positions in main_list, which follows the order in which the main streams were
        // created.
        if (i++ == k) {
            os = x;
            break;
        }
    }
    if (!os || list_empty(&os->mods))
        return;
    // A temporary symbol that serves only to collect the range: modulators reach it through the
    // buffer's spare pointer and may widen it with lte_output_symb_extend_range. It lives on this
    // stack frame, hence the reset of spare after the loop.
    LteOutputSymb range;
    memset(&range, 0, sizeof(range));
    b->spare = &range;
    b->first = 1;
    b->content = 0;
    LteOutputMod *m;
    list_for_each_entry(m, &os->mods, stream_link)
    {
        m->desc.put_symbol(m->desc.opaque, b, symbol, os->index, m);
        b->first = 0;
    }
    b->spare = nullptr;
    if (s->cfg.symbol_hook)
        s->cfg.symbol_hook(s->cfg.symbol_hook_opaque, b->buf, b->stride, b->stride);
    // Declared ranges count from the carrier centre and are moved to buffer columns here.
    // act_first and act_end are columns already.
    if (range.word2 > 0) {
        *sc_start = s->fft_len / 2 + range.word1;
        *sc_end = *sc_start + range.word2;
    } else {
        *sc_start = s->act_first;
        *sc_end = s->act_end;
    }
}

// Split 7.2: the secondary symbols that start inside output symbol @p symbol.
int
oran_longs(void *opaque, int symbol, OranTxLong *out, int max)
{
    LteOutput *s = static_cast<LteOutput *>(opaque);
    int32_t o0 = s->sym_off[symbol], o1 = s->sym_off[symbol + 1];
    int n = 0;
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        LteOutputSymb *sy;
        list_for_each_entry(sy, &st->symbols, link)
        {
            if (sy->start >= o1)
                break;
            // Testing the start alone assigns a symbol that spans several output symbols to just
            // one of them. Symbols that have lost their users are left out, and so are those
            // beyond max.
            if (sy->start < o0 || n >= max || sy->n_users == 0)
                continue;
            OranTxLong *l = &out[n++];
            l->stream_id = st->stream_id;
            l->fft_len = st->fft_len;
            l->n_ant = st->n_ant;
            l->start = sy->start;
            l->cp_len = sy->cp_len;
            l->sc_start = sy->word1;
            l->sc_count = sy->word2;
            l->half_sc = st->half_sc;
            l->handle = sy;
        }
    }
    return n;
}

// Split 7.2: the users of a secondary symbol write its sub-carriers.
void
oran_long_fill(void *, void *handle, LteOutputBuf *b)
{
    LteOutputSymb *sy = static_cast<LteOutputSymb *>(handle);
    b->spare = sy;
    b->first = 1;
    b->content = 0;
    // The call value and stream index are the same as in symb_compute, so a modulator needs no
    // separate path for the fronthaul.
    for (int u = 0; u < sy->n_users; u++) {
        LteOutputMod *m = sy->users[u].mod;
        m->desc.put_symbol(m->desc.opaque, b, sy->users[u].value, sy->st->index, m);
        b->first = 0;
    }
}

} // namespace

/* ---- Creation and end ---- */

LteOutput *
lte_output_init1(const LteOutputConfig *cfg)
{
    LteOutput *s = tvk_new<LteOutput>();
    if (!s)
        return nullptr;
    s->cfg = *cfg;
    dsu_job_list_init(&s->jobs, cfg->pool, 0);
    init_list_head(&s->mod_list);
    init_list_head(&s->main_list);
    init_list_head(&s->sec_list);
    // The transform spans the internal rate at the chosen sub-carrier spacing: rate_mult 16 with
    // mu 0 gives 2048 points at 30.72 MHz, rate_mult 64 with mu 1 gives 4096 at 122.88 MHz.
    s->fft_len = (cfg->rate_mult >> cfg->mu) << 7;
    s->fs = cfg->rate_mult * 1920000;
    s->spms = cfg->sample_rate / 1000;
    s->n_chan = cfg->n_ant * cfg->n_subband;
    TVK_ASSERT((s->cfg.n_overlap_scs % 8) == 0);
    // Neighbouring sub-bands start e columns apart and share 2 x n_overlap_scs columns. For 2048
    // points, overlap 8 and two sub-bands, e is 2032 and total 4080: the windows are columns 0 to
    // 2047 and 2032 to 4079, and the lower one keeps its part up to 2039.
    s->e = s->fft_len - 2 * cfg->n_overlap_scs;
    s->total = cfg->n_subband * s->e + 2 * cfg->n_overlap_scs;
    int64_t scs = (int64_t)15000 << cfg->mu;
    for (int i = 0; i < cfg->n_subband; i++) {
        // g is the distance in sub-carriers from the composite centre to the centre of sub-band i.
        // In the example above it is -1016 and 1016; with 15 kHz spacing the negated frequencies,
        // brought into [0, fs), are 15.24 MHz and 15.48 MHz.
        int64_t g = s->fft_len / 2 - s->total / 2 + (int64_t)i * s->e;
        int64_t f = (-scs * g) % s->fs;
        if (f < 0)
            f += s->fs;
        s->sb_freq[i] = f;
    }
    s->two_pi_fs = (float)(2.0 * M_PI / s->fs);
    s->n_active_sc = -1;
    s->sc_count = static_cast<uint16_t *>(tvk_mallocz((size_t)3 * s->fft_len * sizeof(uint16_t)));
    if (!s->sc_count)
        goto fail;
    if (cfg->s72_enabled) {
        OranTxConfig tc{};
        tc.rate_mult = cfg->rate_mult;
        tc.mu = cfg->mu;
        tc.sample_rate = cfg->sample_rate;
        tc.n_ant = cfg->n_ant;
        tc.n_main = 0;
        tc.pool = cfg->pool;
        tc.fill = oran_fill;
        tc.fill_opaque = s;
        tc.longs = oran_longs;
        tc.long_fill = oran_long_fill;
        s->oran = lte_output_s72_init(&tc, &cfg->oran);
        if (!s->oran)
            goto fail;
    } else if (s->fs != cfg->sample_rate) {
        TVK_ASSERT(s->cfg.mu == 0);
        TVK_ASSERT(!s->cfg.multi_write);
        // Reduces the rate ratio to lowest terms: 30.72 MHz to 23.04 MHz has a common divisor of
        // 7.68 MHz, which gives down 4 and up 3.
        int32_t g = gcd(s->fs, cfg->sample_rate);
        s->rs_down = s->fs / g;
        s->rs_up = cfg->sample_rate / g;
        // The cutoff is relative to the internal rate. When slowing down it follows the radio's
        // half rate, 0.375 for 23.04 from 30.72 MHz; when speeding up that would exceed the
        // internal band, so 0.44 is the ceiling.
        float cut = 0.5f * (float)cfg->sample_rate / (float)s->fs;
        s->rs = resampler_init(RESAMPLER_FILTER_SINC, 10, s->rs_down, s->rs_up, 0, s->n_chan,
                               cut < 0.44f ? cut : 0.44f, 0, kaiser_beta(57.64f), 1);
        if (!s->rs)
            goto fail;
        // Holds a whole subframe of symbols, as the jobs build them all before the first one is
        // resampled.
        s->rs_in_len = LTE_OUTPUT_MAX_SYMB * (sym_max_in(s) + MAX_INSERT);
        s->rs_tmp_len = sym_max_out(s);
        for (int c = 0; c < s->n_chan; c++) {
            s->rs_in[c] = static_cast<CFloat *>(tvk_mallocz((size_t)s->rs_in_len * sizeof(CFloat)));
            s->rs_tmp[c] =
                    static_cast<CFloat *>(tvk_mallocz((size_t)s->rs_tmp_len * sizeof(CFloat)));
            if (!s->rs_in[c] || !s->rs_tmp[c])
                goto fail;
        }
    }
    if (alloc_out_buffers(s) < 0)
        goto fail;
    return s;
fail:
    // The lists and the job list are set up before the first jump here, so lte_output_end can take
    // apart an object that is only partly built.
    lte_output_end(s);
    return nullptr;
}

namespace
{
// Adapter for the thread pool: args[0] carries the configuration in, args[1] the new object or
// null out. Failure is reported through args[1], not through the return value.
int
init1_call(void *opaque)
{
    void **args = static_cast<void **>(opaque);
    args[1] = lte_output_init1(static_cast<const LteOutputConfig *>(args[0]));
    return 0;
}
} // namespace

LteOutput *
lte_output_create_async(const LteOutputConfig *cfg)
{
    // The order of the tests matters: mu is checked before it is used as a shift count, and
    // rate_mult must be divisible by 2^mu so that the transform length is exact. The overlap limit
    // keeps the sub-band width e above zero.
    if (!cfg || cfg->max_gap_zeros < 0 || cfg->max_gap_zeros % 4 != 0 || cfg->mu < 0 ||
        cfg->mu > 6 || cfg->rate_mult <= 0 || cfg->rate_mult % (1 << cfg->mu) != 0 ||
        cfg->n_ant <= 0 || cfg->n_subband <= 0 || cfg->n_subband > LTE_OUTPUT_MAX_SUBBANDS ||
        cfg->n_ant * cfg->n_subband > LTE_OUTPUT_MAX_CHANNELS || cfg->sample_rate <= 0 ||
        cfg->sample_rate % 1000 != 0 || cfg->n_overlap_scs < 0 || cfg->n_overlap_scs % 8 != 0 ||
        2 * cfg->n_overlap_scs >= ((cfg->rate_mult >> cfg->mu) << 7) || cfg->papr.n_points < 0 ||
        cfg->papr.n_points > LTE_OUTPUT_MAX_PAPR_POINTS)
        return nullptr;
    if (cfg->s72_enabled) {
        // Symbols leave as messages: no sub-bands, no resampler, no sample writes.
        const LteOranConfig *o = &cfg->oran;
        if (cfg->n_subband != 1 || (int64_t)cfg->rate_mult * 1920000 != cfg->sample_rate ||
            cfg->multi_write || !o->alloc_packet || !o->send_packets ||
            !oran_comp_hdr_valid(o->ecpri.ud_comp_hdr))
            return nullptr;
        int P = oran_prb_size(o->ecpri.ud_comp_hdr);
        // At least one PRB must fit a packet.
        if (o->max_pdu_size < ORAN_HDR_LEN + 4 + P)
            return nullptr;
    } else if (!cfg->write) {
        return nullptr;
    }
    // The array lives on this stack and args[1] is read straight after the call, so the call has
    // to run init1_call to its end before it returns.
    void *args[2] = {const_cast<LteOutputConfig *>(cfg), nullptr};
    dsu_thread_pool_call(cfg->pool, init1_call, args);
    return static_cast<LteOutput *>(args[1]);
}

// Waits for the jobs before releasing what they use. Modulators must have been removed by their
// owners beforehand, as the assertion demands; the streams and any secondary symbols still queued
// are released here.
void
lte_output_end(LteOutput *s)
{
    if (!s)
        return;
    dsu_job_list_wait_all(&s->jobs);
    if (s->clip)
        papr_clip_end(s->clip);
    TVK_ASSERT(list_empty(&s->mod_list));
    if (s->rs)
        resampler_end(s->rs);
    for (int c = 0; c < LTE_OUTPUT_MAX_CHANNELS; c++) {
        tvk_free(s->rs_in[c]);
        tvk_free(s->rs_tmp[c]);
    }
    free_out_buffers(s);
    for (int i = 0; i < s->n_streams; i++) {
        OutStream *st = &s->streams[i];
        if (st->plan)
            fft2_end(st->plan);
        tvk_free(st->shift);
        if (st->stream_id != LTE_OST_MAIN) {
            free_symb_list(&st->new_symbols);
            free_symb_list(&st->symbols);
        }
    }
    tvk_free(s->sc_count);
    oran_tx_free(s->oran);
    tvk_free(s);
}

/* ---- Modulators ---- */

LteOutputMod *
lte_output_add_mod(LteOutput *s, const LteOutputModDesc *desc)
{
    TVK_ASSERT(desc->put_symbol != nullptr);
    // Modulators with equal offsets share a stream and thus one transform. A different offset
    // opens a further main stream, whose time samples are added in symbol_job.
    OutStream *os = add_stream(s, LTE_OST_MAIN, s->fft_len, s->cfg.n_ant, desc->sub_carrier_offset);
    if (!os)
        return nullptr;
    LteOutputMod *m = tvk_new<LteOutputMod>();
    if (!m)
        return nullptr;
    m->s = s;
    m->desc = *desc;
    m->stream = os->index;
    list_add_tail(&m->stream_link, &os->mods);
    list_add_tail(&m->link, &s->mod_list);
    s->n_mods++;
    return m;
}

// Forgets @p mod as a user of the secondary symbols not yet computed, so
// that none calls a registration that is gone.
static void
forget_mod_in_symbols(LteOutput *s, LteOutputMod *mod)
{
    OutStream *st;
    list_for_each_entry(st, &s->sec_list, link)
    {
        ListHead *lists[2] = {&st->new_symbols, &st->symbols};
        for (ListHead *l : lists) {
            LteOutputSymb *sy;
            list_for_each_entry(sy, l, link)
            {
                // Compacts the users in place and keeps their order, so the first one left is
                // again the one that overwrites the buffer. Symbols already computed keep their
                // samples.
                int n = 0;
                for (int u = 0; u < sy->n_users; u++)
                    if (sy->users[u].mod != mod)
                        sy->users[n++] = sy->users[u];
                sy->n_users = n;
            }
        }
    }
}

// The secondary symbols must forget the modulator before it is freed, because they hold bare
// pointers to it. Its main stream stays even if it is now empty.
void
lte_output_remove_mod(LteOutputMod *mod)
{
    forget_mod_in_symbols(mod->s, mod);
    mod->s->n_mods--;
    list_del(&mod->link);
    list_del(&mod->stream_link);
    tvk_free(mod);
}

// Registers a secondary stream and returns the index that lte_output_add_symbol expects.
// Registering the same id again returns the existing stream, provided its parameters match. The
// offset must be 0, since add_symb_samples applies no shift.
int
lte_output_add_stream(LteOutputMod *mod, int stream_id, int fft_len, int n_ant,
                      float sub_carrier_offset)
{
    LteOutput *s = mod->s;
    TVK_ASSERT(sub_carrier_offset == 0.0f);
    TVK_ASSERT(stream_id != LTE_OST_MAIN);
    TVK_ASSERT(n_ant >= 1 && n_ant <= s->cfg.n_ant);
    OutStream *os = add_stream(s, stream_id, fft_len, n_ant, sub_carrier_offset);
    TVK_ASSERT(os != nullptr);
    return os->index;
}

// Registers one symbol of a secondary stream for the next lte_output_subframe call, with start
// counted from the beginning of that subframe. value is handed back to the modulator's put_symbol
// in place of a symbol index.
void
lte_output_add_symbol(LteOutputMod *mod, int stream_index, int start, int cp_len, int value,
                      int word1, int word2)
{
    LteOutput *s = mod->s;
    TVK_ASSERT(stream_index >= 0 && stream_index < s->n_streams);
    OutStream *st = &s->streams[stream_index];
    TVK_ASSERT(st->stream_id != LTE_OST_MAIN);
    TVK_ASSERT(cp_len >= 0);
    LteOutputSymb *symb;
    list_for_each_entry(symb, &st->new_symbols, link)
    {
        // Several modulators may share one symbol, which is then transformed once. They must agree
        // on the prefix length, and the range given with the first registration stays in force.
        if (symb->start == start) {
            TVK_ASSERT(symb->cp_len == cp_len);
            TVK_ASSERT(symb->n_users < symb->max_users);
            symb->users[symb->n_users].mod = mod;
            symb->users[symb->n_users].value = value;
            symb->n_users++;
            return;
        }
    }
    // Room for one entry per modulator registered now. The list cannot grow later, so adding
    // modulators between two registrations of the same symbol can run into the assertion above.
    int max_users = s->n_mods > 1 ? s->n_mods : 1;
    size_t head = sizeof(LteOutputSymb) + (size_t)(max_users - 1) * sizeof(symb->users[0]);
    // Rounds the header up to a multiple of 64 bytes, so the samples start at that offset in the
    // block. The block comes zeroed, which also leaves computed at 0.
    head = (head + 63) & ~(size_t)63;
    size_t len = head + (size_t)st->n_ant * st->stride * sizeof(CFloat);
    symb = static_cast<LteOutputSymb *>(tvk_mallocz(len));
    TVK_ASSERT(symb != nullptr);
    symb->start = start;
    symb->end = start + cp_len + st->fft_len;
    symb->cp_len = cp_len;
    symb->buf = reinterpret_cast<CFloat *>(reinterpret_cast<uint8_t *>(symb) + head);
    symb->st = st;
    symb->word1 = word1;
    symb->word2 = word2;
    symb->max_users = max_users;
    symb->users[0].mod = mod;
    symb->users[0].value = value;
    symb->n_users = 1;
    symb_insert(&st->new_symbols, symb);
}

// Widens the range to the smallest one that covers both the old and the new sub-carriers,
// including a hole between them: 10 to 14 joined with 20 to 23 becomes start 10, count 14. A
// stored count of 0 stands for empty, so its start is ignored.
void
lte_output_symb_extend_range(LteOutputSymb *symb, int start, int count)
{
    if (count == 0)
        return;
    if (symb->word2 == 0) {
        symb->word1 = start;
        symb->word2 = count;
        return;
    }
    int lo = start < symb->word1 ? start : symb->word1;
    int end = symb->word1 + symb->word2;
    int hi = start + count > end ? start + count : end;
    symb->word1 = lo;
    symb->word2 = hi - lo;
}

void
lte_output_symb_get_range(const LteOutputSymb *symb, int *start, int *count)
{
    *start = symb->word1;
    *count = symb->word2;
}

// Stores the modulator's view of the next subframe. The modulators must all have given the same
// symbol layout by the time lte_output_subframe runs, which asserts it; the first one's copy is
// used.
void
lte_output_mod_set_subframe(LteOutputMod *mod, const LteOutputSlot *slot)
{
    TVK_ASSERT(slot->n_symb >= 0 && slot->n_symb <= LTE_OUTPUT_MAX_SYMB);
    mod->slot = *slot;
}

void
lte_output_get_info(const LteOutput *s, LteOutputInfo *info)
{
    info->fft_len = s->fft_len;
    info->rate_mult = s->cfg.rate_mult;
    info->fs = s->fs;
    info->n_ant = s->cfg.n_ant;
    info->n_subband = s->cfg.n_subband;
    info->pool = s->cfg.pool;
    info->s72_enabled = s->cfg.s72_enabled;
}

// Takes effect only if set before lte_output_start, which is where the callback is called.
void
lte_output_mod_set_start_cb(LteOutputMod *mod, LteOutputModStartFn *fn)
{
    mod->start_cb = fn;
}

int
lte_output_mod_get_stream(LteOutputMod *mod)
{
    return mod->stream;
}

// Counts the sub-carriers [sc_start, sc_start + count), numbered from the carrier centre. With
// 2048 points, -600 and 1200 mark columns 424 to 1623. Ranges must arrive before the first
// lte_output_get_min_symbols call, which closes the count; later ones are ignored.
void
lte_output_add_sc_range(LteOutput *s, int row, int sc_start, int count)
{
    int n2 = s->fft_len / 2, sc_end = sc_start + count;
    TVK_ASSERT(row >= 0 && row < 3);
    TVK_ASSERT(sc_start >= -n2 && sc_end <= n2);
    if (!s->sc_count)
        return; // counted already
    for (int k = sc_start; k < sc_end; k++)
        s->sc_count[row * s->fft_len + k + n2]++;
}

// The first call turns the counts into a total and frees them; later calls return the stored
// result. For each column the largest of the three rows counts, so rows are treated as
// alternatives while ranges within a row add up: counts of 2, 1 and 0 contribute 2.
int
lte_output_get_min_symbols(LteOutput *s)
{
    if (s->n_active_sc < 0) {
        int n = 0;
        s->act_first = s->act_end = 0;
        for (int k = 0; k < s->fft_len; k++) {
            int m = 0;
            for (int row = 0; row < 3; row++)
                if (s->sc_count[row * s->fft_len + k] > m)
                    m = s->sc_count[row * s->fft_len + k];
            n += m;
            if (m) {
                // act_end doubles as the mark that no active column has been seen yet, which works
                // because it is at least 1 once set.
                if (s->act_end == 0)
                    s->act_first = k;
                s->act_end = k + 1;
            }
        }
        s->n_active_sc = n;
        tvk_free(s->sc_count);
        s->sc_count = nullptr;
    }
    // The floor of 12 applies to the returned value only; n_active_sc keeps the true count, which
    // lte_output_start passes to the fronthaul.
    return s->n_active_sc > 12 ? s->n_active_sc : 12;
}

void
lte_output_put_sc(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n_sc,
                  int first, CFloat factor, const LteOutputFcsim *fcsim, int symbol, int sc_first,
                  int n_ant)
{
    // The simulation hook replaces the whole operation, so it must itself honour first, factor and
    // the antenna count.
    if (fcsim && fcsim->apply) {
        fcsim->apply(fcsim->opaque, dst, dst_stride, src, src_stride, n_sc, first, factor, symbol,
                     sc_first, n_ant);
        return;
    }
    if (n_sc <= 0)
        return;
    // With a factor of exactly one the samples are copied or added without a complex
    // multiplication.
    bool unit = factor.re == 1.0f && factor.im == 0.0f;
    for (int a = 0; a < n_ant; a++) {
        CFloat *d = dst + (size_t)a * dst_stride;
        const CFloat *x = src + (size_t)a * src_stride;
        if (unit) {
            if (first)
                memcpy(d, x, (size_t)n_sc * sizeof(CFloat));
            else
                vec_add(&d[0].re, 2 * n_sc, &d[0].re, &x[0].re);
        } else if (first) {
            vec_cmul_scalar(d, n_sc, x, factor);
        } else {
            vec_cmadd_scalar(d, n_sc, d, x, factor);
        }
    }
}

void
lte_output_fcsim_update(const LteOutputFcsim *fcsim, int64_t block)
{
    if (fcsim && fcsim->update)
        fcsim->update(fcsim->opaque, block);
}

int64_t
lte_output_get_subband_offset(int i, int n, int overlap, int mu, int rate)
{
    if (n < 2)
        return 0;
    int64_t scs = (int64_t)15000 << mu;
    int64_t e = rate / scs - 2 * overlap;
    // Offsets are symmetric about the carrier: at a sub-band rate of 30.72 MHz, overlap 8, 15 kHz
    // spacing and two sub-bands, e is 2032 and the results are -15.24 MHz and +15.24 MHz.
    return (e * i - (n - 1) * (e / 2)) * scs;
}

// Closes the sub-carrier count, tells the modulators and sets up the clipper or the fronthaul. The
// callbacks run before the signal level is read, so a modulator may settle its level in its
// callback.
void
lte_output_start(LteOutput *s)
{
    int n_sc = lte_output_get_min_symbols(s);
    {
        LteOutputMod *m;
        list_for_each_entry(m, &s->mod_list, link)
        {
            if (m->start_cb)
                m->start_cb(m->desc.opaque, n_sc);
        }
    }
    if (s->oran) {
        // The carrier's PRBs; the radio unit clips and transforms.
        oran_tx_start(s->oran, s->n_active_sc);
        s->started = 1;
        return;
    }
    if (s->cfg.papr.enabled) {
        float level = 1.0f;
        if (!list_empty(&s->mod_list)) {
            // The level comes from the modulator registered last; without one, or without a level
            // function, it is 1.
            LteOutputMod *last = list_last_entry(&s->mod_list, LteOutputMod, link);
            if (last->desc.level)
                level = last->desc.level(last->desc.opaque);
        }
        PaprClipParams p{};
        p.a_max = s->cfg.papr.a_max;
        p.evm_max = s->cfg.papr.evm_max;
        p.inband_offset = s->cfg.papr.inband_offset;
        p.n_points = s->cfg.papr.n_points;
        for (int i = 0; i < p.n_points; i++)
            p.points[i] =
                    PaprMaskPoint{s->cfg.papr.points[i].freq_mhz, s->cfg.papr.points[i].level_db};
        p.gain = level;
        p.fft_len = s->fft_len;
        p.oversampling = 4;
        // Overlapping ranges are added up, so the count can exceed the transform length and has to
        // be limited.
        p.n_sc = n_sc < s->fft_len ? n_sc : s->fft_len - 2;
        p.scs_khz = (float)(15 << s->cfg.mu);
        s->clip = papr_clip_init(&p);
        TVK_ASSERT(s->clip != NULL);
    }
    s->started = 1;
}

/* ---- Per subframe ---- */

void
lte_output_subframe(LteOutput *s)
{
    if (!s->started)
        lte_output_start(s);
    // The layout, records and symbol lists are rewritten below, so no job of an earlier subframe
    // may still be reading them.
    dsu_job_list_wait_all(&s->jobs);

    LteOutputSlot *si = &s->layout;
    if (list_empty(&s->mod_list)) {
        // Nobody to transmit: a silent millisecond.
        memset(si, 0, sizeof(*si));
        si->n_symb = 1;
        si->cp_len[0] = s->fs / 1000 - s->fft_len;
    } else {
        LteOutputMod *ms = list_first_entry(&s->mod_list, LteOutputMod, link);
        *si = ms->slot;
        list_for_each_entry(ms, &s->mod_list, link)
        {
            TVK_ASSERT(si->n_symb == ms->slot.n_symb);
            for (int l = 0; l < si->n_symb; l++)
                TVK_ASSERT(si->cp_len[l] == ms->slot.cp_len[l]);
            TVK_ASSERT(si->start_active_symb == ms->slot.start_active_symb);
            TVK_ASSERT(si->n_active_symb == ms->slot.n_active_symb);
            TVK_ASSERT(si->next_pad == ms->slot.next_pad);
        }
    }
    TVK_ASSERT(si->start_active_symb >= 0 && si->n_active_symb >= 0 &&
               si->start_active_symb + si->n_active_symb <= si->n_symb);
    s->sym_off[0] = 0;
    for (int l = 0; l < si->n_symb; l++) {
        TVK_ASSERT(si->cp_len[l] >= 0 && si->cp_len[l] <= 77 * s->cfg.rate_mult);
        s->sym_off[l + 1] = s->sym_off[l] + s->fft_len + si->cp_len[l];
    }
    s->sf_len = s->sym_off[si->n_symb];
    s->produced = 0;
    s->fs_step = si->freq_shift_step;
    s->n_rec = 0;
    // Needs to come before both transmit paths, since each walks the active lists. Symbols
    // registered from here on wait for the next subframe.
    secondary_start(s);

    if (s->oran) {
        // C-plane of the subframe, then the U-plane of each active symbol,
        // sent in symbol order by the symbol jobs.
        oran_tx_subframe(s->oran, si, s->output_timestamp);
        s->output_timestamp += s->sf_len;
        LteOutputMod *m;
        list_for_each_entry(m, &s->mod_list, link)
        {
            if (m->desc.end_subframe)
                m->desc.end_subframe(m->desc.opaque);
        }
        secondary_end(s);
        if (s->cfg.subframe_end)
            s->cfg.subframe_end(s->cfg.opaque, s->output_timestamp);
        return;
    }

    if (si->n_active_symb == 0) {
        silent_rec(s, &s->rec[s->n_rec++], s->sf_len, si->n_symb, true);
        s->rec[0].buf_pos = s->cfg.multi_write ? 0 : s->fill;
    } else {
        int sa = si->start_active_symb, ea = sa + si->n_active_symb;
        // Without a resampler the new records follow the unwritten leftovers in the output buffer.
        // The resampler input and the records of multi_write start afresh at 0.
        int32_t pos = (s->rs || s->cfg.multi_write) ? 0 : s->fill;
        if (sa > 0) {
            OutRec *r = &s->rec[s->n_rec++];
            silent_rec(s, r, s->sym_off[sa], sa, false);
            r->buf_pos = pos;
            // Leading zeros occupy space ahead of the first symbol only when the symbols are built
            // in the output buffer; they do not pass through the resampler input.
            if (!s->rs)
                pos += r->z;
        }
        for (int l = sa; l < ea; l++) {
            OutRec *r = &s->rec[s->n_rec];
            s->active_rec[l - sa] = s->n_rec++;
            memset(r, 0, sizeof(*r));
            r->kind = REC_ACTIVE;
            r->symb = l;
            r->cp = si->cp_len[l];
            r->n = s->fft_len + r->cp;
            // The adjustment goes to the first record that can take it. A step of 100 exceeds the
            // 64 samples of spare room and becomes a time jump with a discontinuity; a step of 10
            // is bridged by repeating the symbol's first sample 10 times.
            if (s->adj > MAX_INSERT) {
                r->jump = s->adj;
                r->flags |= LTE_OUTPUT_WRITE_DISCONTINUITY;
                s->output_timestamp += s->adj;
                s->adj = 0;
            } else if (s->adj > 0 && s->rs) {
                // Counted in radio samples: inserted after resampling.
                r->inserted_out = (int32_t)s->adj;
                s->output_timestamp += s->adj;
                s->adj = 0;
            } else if (s->adj > 0) {
                r->inserted = (int32_t)s->adj;
                s->adj = 0;
            } else if (s->adj < 0 && !s->rs) {
                // One symbol can give up at most its own length. Whatever is left goes to the next
                // record.
                int64_t h = -s->adj < r->n ? -s->adj : r->n;
                r->dropped = (int32_t)h;
                s->adj += h;
            }
            r->ts = s->output_timestamp;
            subband_rotations(s, r, r->ts + r->inserted + r->cp);
            s->output_timestamp += r->n + r->inserted - r->dropped;
            r->phase = s->fs_phase;
            float ph = s->fs_phase + (float)(r->n + r->inserted) * s->fs_step;
            // Brings the phase back to within half a turn so that float precision does not fade
            // over time: 7.0 becomes about 0.717. Storing a start phase per record lets the shift
            // be applied later, one record at a time.
            s->fs_phase = ph - (float)(2.0 * M_PI) * rintf(ph / (float)(2.0 * M_PI));
            r->buf_pos = pos + r->inserted;
            pos += r->inserted + r->n;
        }
        bool trailing = ea < si->n_symb;
        // At this point the last record is still the last active symbol; once the trailing chunk
        // has been appended, the index would name the wrong one.
        if (trailing || si->next_pad)
            s->rec[s->n_rec - 1].flags |= LTE_OUTPUT_WRITE_END_OF_BURST;
        if (trailing) {
            OutRec *r = &s->rec[s->n_rec++];
            silent_rec(s, r, s->sf_len - s->sym_off[ea], si->n_symb - ea, true);
            r->buf_pos = pos;
            // The zeros of a gap lead into the signal after it. With next_pad set, the whole
            // trailing chunk goes out as padding instead.
            if (si->next_pad)
                r->z = 0;
        }
        // Limited to the active span: a secondary symbol lying wholly in a silent part is not
        // computed, as no output symbol would take it.
        compute_secondary(s, s->sym_off[sa], s->sym_off[ea]);
        dsu_parallel_for(s->cfg.pool, si->n_active_symb, symbol_job, s);
    }
    if (s->cfg.multi_write) {
        for (int i = 0; i < s->n_rec; i++)
            write_multi(s, &s->rec[i]);
    } else {
        // Time order, whatever order the jobs finished in.
        for (int i = 0; i < s->n_rec; i++) {
            if (s->rec[i].kind == REC_ACTIVE)
                append_active(s, &s->rec[i]);
            else
                append_silent(s, &s->rec[i]);
        }
        lte_output_write_sync_last(s);
    }
    LteOutputMod *m;
    list_for_each_entry(m, &s->mod_list, link)
    {
        if (m->desc.end_subframe)
            m->desc.end_subframe(m->desc.opaque);
    }
    // Comes after the end_subframe callbacks. Symbols they register for the next subframe go into
    // new_symbols, which this does not move back, so their positions stay right.
    secondary_end(s);
    if (s->cfg.subframe_end)
        s->cfg.subframe_end(s->cfg.opaque, s->output_timestamp);
}

/* ---- Timing ---- */

void
lte_output_set_timestamp(LteOutput *s, int64_t ts)
{
    dsu_job_list_wait_all(&s->jobs);
    if (s->oran) {
        // Every subframe carries its own time on the fronthaul.
        s->output_timestamp = ts;
        s->write_sync_timestamp = ts;
        s->time_set = 1;
        return;
    }
    // The first call sets both clocks outright. Later calls leave them alone and queue the
    // difference in adj: with the output at 1000000, a request for 1000010 queues 10 samples,
    // which the next records work off.
    if (!s->time_set) {
        s->output_timestamp = ts;
        s->write_sync_timestamp = ts;
        s->time_set = 1;
    } else {
        s->adj += ts - s->output_timestamp;
    }
}

void
lte_output_wait(LteOutput *s)
{
    dsu_job_list_wait_all(&s->jobs);
}

// Sets the block length for writes, 0 meaning no blocking, and reallocates the output buffers,
// whose size depends on it. The early return tests out[0] too, so that equal lengths still
// allocate when there are no buffers yet.
void
lte_output_set_max_write_len(LteOutput *s, int n)
{
    TVK_ASSERT((n % 4) == 0);
    TVK_ASSERT(n >= 0);
    if (n == s->max_write_len && s->out[0])
        return;
    // Samples still unwritten survive the new buffers.
    int32_t len = s->fill - s->written;
    CFloat *old[LTE_OUTPUT_MAX_CHANNELS];
    for (int c = 0; c < LTE_OUTPUT_MAX_CHANNELS; c++) {
        old[c] = s->out[c];
        s->out[c] = nullptr;
    }
    s->max_write_len = n;
    int r = dsu_thread_pool_call(s->cfg.pool, alloc_out_buffers, s);
    TVK_ASSERT(r == 0);
    for (int c = 0; c < s->n_chan; c++) {
        // The leftovers move to the front of the new buffer. Their timestamps stay valid because
        // write_sync_timestamp, the time of the first unwritten sample, is not touched.
        if (len > 0)
            memcpy(s->out[c], old[c] + s->written, (size_t)len * sizeof(CFloat));
        tvk_free(old[c]);
    }
    s->fill = len;
    s->written = 0;
}

// Moves the unwritten samples to the front so that the next subframe has the full buffer ahead of
// it. memmove is needed because source and destination overlap when more is left than has been
// written.
void
lte_output_write_sync_last(LteOutput *s)
{
    int32_t len = s->fill - s->written;
    // Checks the bookkeeping of the whole subframe: samples dropped, inserted, resampled or padded
    // must have moved both clocks alike.
    TVK_ASSERT(s->output_timestamp == s->write_sync_timestamp + len);
    if (s->written > 0)
        for (int c = 0; c < s->n_chan; c++)
            memmove(s->out[c], s->out[c] + s->written, (size_t)len * sizeof(CFloat));
    s->fill = len;
    s->written = 0;
}
