// O-RAN fronthaul, receive side: uplink C-plane requests, U-plane checks
// and placement into slot symbols and long symbols, slot ticks.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "radio/oran_stream.h"

#include <atomic>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

namespace
{

constexpr int MAX_DEMODS = 16;
// A batch that reaches this size is flushed by oran_rx_message() before the next record goes in.
constexpr int MAX_BATCH = 512;

// Sequentially consistent load of a plain field. The handshakes between jobs and the slot tick
// rely on that order; the const_cast is there because atomic_ref takes a mutable object.
template <typename T>
T
aload(const T &v)
{
    return std::atomic_ref<T>(const_cast<T &>(v)).load();
}

template <typename T>
void
astore(T &v, T x)
{
    std::atomic_ref<T>(v).store(x);
}

struct RxStream {
    int32_t id;
    int32_t fft_len;
    int32_t n_ant;
    float offset;
    int32_t half_sc;    // 1: the view's sub-carriers sit half a spacing off the centre's grid
    int32_t user_index; // what long_symbol_cb reports as the stream index
};

// A symbol outside the slot grid, such as PRACH, possibly repeated n_symb times. It is created by
// oran_rx_add_symbol(), requested by oran_rx_send_control(), filled by uplane_place() and taken
// off the list by slot_end().
struct RxLong {
    ListHead link;
    int32_t stream;
    OranRxDemod *owner;
    int64_t start, end; // internal samples, start after the prefix
    int32_t n_symb;
    int64_t value;
    int32_t sc_start, sc_count;
    CFloat *buf; // n_symb x n_ant rows of the stream's fft_len
    int32_t announced;
    // PRBs still to come, over all repeats and requested ports. It stays 0 until the symbol is
    // announced.
    int32_t expected;  // atomic
    int32_t complete;  // atomic
    int32_t delivered; // atomic
    int32_t refs;      // atomic: the list, and each job that found it
};

// One entry of the slot ring. It is armed for a future slot, filled by jobs that may run before
// the slot becomes current, and re-armed by slot_end() for the slot n_ring later.
struct RxSlot {
    int32_t frame, subframe, slot;
    int64_t ts_start, ts_end;
    // cur describes what was asked for the slot held now; prev is the table of the slot this
    // record held one turn of the ring earlier, against which late messages are checked.
    OranSectionTable *cur, *prev;
    // Tables replaced by a later request for the same slot: jobs may still
    // read them, so they go at the slot end.
    OranSectionTable *stale[4];
    int32_t n_stale;
    // Start of that earlier slot, the time reference for the offsets in prev.
    int64_t prev_ts;
    int32_t expected[LTE_INPUT_MAX_SYMB]; // atomic
    // Tells a symbol that was requested and did not arrive from one that was not requested, which
    // expected alone cannot do once it has counted down.
    int32_t had_expect[LTE_INPUT_MAX_SYMB];
    int32_t complete[LTE_INPUT_MAX_SYMB];  // atomic
    int32_t delivered[LTE_INPUT_MAX_SYMB]; // atomic: handed over exactly once
    int32_t processing;                    // atomic
    int32_t announce_done;                 // the demodulators were told of this cycle
    // Jobs inside the record (atomic) and the slot end that waits for
    // them (atomic): a job never writes into a record being re-armed.
    int32_t users;
    int32_t ending;
    // Guards ready_mask and ready_next, and is held while symbol_ready_cb runs, so those calls
    // come one at a time and in symbol order.
    pthread_mutex_t ready_lock;
    uint32_t ready_mask;
    int32_t ready_next;
    CFloat *freq; // sps x n_ant rows of fft_len
};

// A message that passed the header checks. msg still points into the packet, so release must not
// be called before the sections have been placed.
struct RxRec {
    const uint8_t *msg;
    int32_t len;
    int32_t type;
    int32_t frame, subframe, slot, symbol;
    int32_t port;
    // Distance in slots from the current slot at reception; negative means that slot has already
    // ended.
    int32_t offset;
    int32_t slot_idx;
    LteOranReleaseFn *release;
    void *packet;
};

// Allocated with room for MAX_BATCH records behind the single one declared.
struct RxBatch {
    OranRx *rx;
    int32_t n;
    RxRec recs[1];
};

} // namespace

struct OranRxDemod {
    OranRx *rx;
    LteInputDemodDesc desc;
    OranRxFirstSlotFn *first_slot_cb;
    LteInputDemod *handle;
};

struct OranRx {
    OranRxConfig cfg;
    void (*between_cb)(void *opaque); // between slot end and next slot, or null
    void *between_opaque;
    LteOranConfig oran;
    OranCtx ctx;
    int32_t fft_len, fs, sps;
    int32_t sym_len[LTE_INPUT_MAX_SYMB << 4]; // per symbol of a subframe, internal samples
    int32_t not_started;
    int32_t win_first, win_end; // PRB window, sub-carriers from the centre
    int32_t n_prb;
    OranRxDemod *demods[MAX_DEMODS];
    int32_t n_demods;
    RxStream streams[LTE_INPUT_MAX_STREAMS];
    int32_t n_streams;
    pthread_mutex_t long_lock;
    ListHead longs;
    RxSlot *ring;
    int32_t n_ring;
    int32_t cur; // slot being processed
    // The same with its numbers, for the read thread: one atomic word
    // (index << 32 | frame << 16 | subframe << 8 | slot), so that a message
    // is never placed against a record being re-armed.
    int64_t cur_key;
    // Being filled by oran_rx_message(); may be null after a failed allocation, which the next
    // message retries.
    RxBatch *batch;
    DsuJobList jobs;
    uint32_t counters[ORAN_N_STATS];
};

namespace
{

void
stat(OranRx *rx, int i)
{
    oran_stat_inc(rx->counters, i);
}

void
long_put(RxLong *l)
{
    // fetch_sub() returns the count before the decrement, so 1 marks the last holder.
    if (std::atomic_ref<int32_t>(l->refs).fetch_sub(1) == 1) {
        tvk_free(l->buf);
        tvk_free(l);
    }
}

// Slots of a subframe can differ in length, so the table is indexed from the slot's own first
// symbol. With a normal prefix and mu = 2, the longer prefixes fall on symbols 0 and 28, making
// slots 0 and 2 longer than 1 and 3.
int
slot_len(OranRx *rx, int slot)
{
    int n = 0;
    for (int k = 0; k < rx->sps; k++)
        n += rx->sym_len[slot * rx->sps + k];
    return n;
}

void
next_numbers(OranRx *rx, int *f, int *sf, int *sl)
{
    if (++*sl >= (1 << rx->cfg.mu)) {
        *sl = 0;
        if (++*sf >= 10) {
            *sf = 0;
            *f = (*f + 1) % 1024;
        }
    }
}

// Derives number and time from the preceding slot, which must itself be armed. Chaining ts_start
// to the predecessor's ts_end keeps the timeline free of gaps despite unequal slot lengths.
void
arm(OranRx *rx, RxSlot *s, const RxSlot *pred)
{
    s->frame = pred->frame;
    s->subframe = pred->subframe;
    s->slot = pred->slot;
    next_numbers(rx, &s->frame, &s->subframe, &s->slot);
    s->ts_start = pred->ts_end;
    s->ts_end = s->ts_start + slot_len(rx, s->slot);
}

// Resets the record for another slot. Jobs must be out of it by then, since they write both the
// counters and the grid.
void
clear_symbols(OranRx *rx, RxSlot *s)
{
    for (int i = 0; i < LTE_INPUT_MAX_SYMB; i++) {
        astore(s->expected[i], 0);
        s->had_expect[i] = 0;
        astore(s->complete[i], 0);
        astore(s->delivered[i], 0);
    }
    s->ready_mask = 0;
    s->ready_next = 0;
    s->announce_done = 0;
    astore(s->processing, 0);
    // PRBs that do not arrive then read as zero instead of showing the samples of the slot held
    // before.
    memset(s->freq, 0, sizeof(CFloat) * (size_t)rx->sps * rx->cfg.n_ant * rx->fft_len);
}

// Hands symbol i of the slot to the demodulators once, whoever gets here first.
void
deliver(OranRx *rx, RxSlot *s, int i, bool missing)
{
    // The job that completes a symbol and slot_start() can both get here for the same symbol; the
    // exchange lets one of them through.
    if (std::atomic_ref<int32_t>(s->delivered[i]).exchange(1) != 0)
        return;
    // The null buffer is how a demodulator learns that the symbol was lost or not requested.
    CFloat *buf = missing ? nullptr : s->freq + (size_t)i * rx->cfg.n_ant * rx->fft_len;
    for (int d = 0; d < rx->n_demods; d++) {
        OranRxDemod *dm = rx->demods[d];
        if (dm->desc.symbol_cb)
            dm->desc.symbol_cb(dm->desc.opaque, buf, rx->fft_len, i);
    }
    pthread_mutex_lock(&s->ready_lock);
    s->ready_mask |= 1u << i;
    // symbol_cb follows the order of arrival, but ready calls wait for the gap to close. With
    // symbols 0 and 2 delivered, the mask is 0b101 and ready_next is 1; when symbol 1 comes, the
    // loop announces 1 and then 2.
    while (s->ready_next < rx->sps && (s->ready_mask & (1u << s->ready_next))) {
        for (int d = 0; d < rx->n_demods; d++) {
            OranRxDemod *dm = rx->demods[d];
            if (dm->desc.symbol_ready_cb)
                dm->desc.symbol_ready_cb(dm->desc.opaque, s->ready_next);
        }
        s->ready_next++;
    }
    pthread_mutex_unlock(&s->ready_lock);
}

void
deliver_long(OranRx *rx, RxLong *l, bool missing)
{
    // Either the job that took expected to zero or the slot end that gave up reports the symbol,
    // not both.
    if (std::atomic_ref<int32_t>(l->delivered).exchange(1) != 0)
        return;
    RxStream *st = &rx->streams[l->stream];
    OranRxDemod *dm = l->owner;
    // Without a handle of its own, the owner is identified to the callback by the OranRxDemod
    // pointer.
    if (dm->desc.long_symbol_cb)
        dm->desc.long_symbol_cb(dm->desc.opaque, missing ? nullptr : l->buf, st->fft_len, l->value,
                                st->user_index, dm->handle ? dm->handle : (LteInputDemod *)dm);
}

void
slot_start(OranRx *rx, RxSlot *s)
{
    // The demodulators get the slot before processing is set, so jobs cannot hand them a symbol of
    // it earlier.
    for (int d = 0; d < rx->n_demods; d++) {
        OranRxDemod *dm = rx->demods[d];
        if (dm->desc.slot_start_cb)
            dm->desc.slot_start_cb(dm->desc.opaque, s->ts_start, s->freq, rx->fft_len);
    }
    // Pairs with uplane_place(), which stores complete and then reads processing. Here the order
    // is mirrored: store processing, then read complete. At least one side sees the other's store,
    // so a symbol finishing right now is not lost, and deliver() drops the duplicate.
    std::atomic_ref<int32_t>(s->processing).store(1);
    for (int i = 0; i < rx->sps; i++)
        if (aload(s->complete[i]))
            deliver(rx, s, i, false);
}

void
slot_end(OranRx *rx, int idx)
{
    RxSlot *s = &rx->ring[idx];
    // Jobs still inside the record finish first; later ones stay out.
    std::atomic_ref<int32_t>(s->ending).store(1);
    while (std::atomic_ref<int32_t>(s->users).load() != 0)
        sched_yield();
    for (int i = 0; i < rx->sps; i++) {
        if (aload(s->complete[i]))
            continue;
        // A symbol that was not requested is still handed over as null below, but it is neither
        // logged nor counted as missing.
        if (s->had_expect[i]) {
            oran_log(&rx->ctx, 2, "missing data for symbol %d on slot=%d.%d.%d", i, s->frame,
                     s->subframe, s->slot);
            stat(rx, ORAN_STAT_MISSING);
        }
        deliver(rx, s, i, true);
    }
    // The lock is held across deliver_long() here, so a long_symbol_cb told of a loss must not
    // call oran_rx_add_symbol(), which takes the same lock.
    pthread_mutex_lock(&rx->long_lock);
    RxLong *l, *n;
    list_for_each_entry_safe(l, n, &rx->longs, link)
    {
        if (l->start >= s->ts_end)
            continue;
        bool done = aload(l->complete);
        // An incomplete symbol that runs past this slot may still receive data; a later slot end
        // decides about it.
        if (!done && l->end > s->ts_end)
            continue;
        // Only the list's reference is dropped. A job still working on the symbol holds its own,
        // and the buffer goes with the last one.
        list_del(&l->link);
        if (!done) {
            int32_t left = aload(l->expected);
            // An unannounced symbol has expected at 0 and still counts as missing. An announced
            // one with 0 left had no port to be requested on, so it is delivered as null without
            // being counted.
            if (left > 0 || !l->announced) {
                oran_log(&rx->ctx, 2, "missing %d prbs on slot=%d.%d.%d", left, s->frame,
                         s->subframe, s->slot);
                stat(rx, ORAN_STAT_MISSING);
            }
            deliver_long(rx, l, true);
        }
        long_put(l);
    }
    pthread_mutex_unlock(&rx->long_lock);
    // The order is fixed: slot_end_cb for all demodulators, then between_cb, then slot_done_cb for
    // all of them.
    for (int d = 0; d < rx->n_demods; d++) {
        OranRxDemod *dm = rx->demods[d];
        if (dm->desc.slot_end_cb)
            dm->desc.slot_end_cb(dm->desc.opaque);
    }
    if (rx->between_cb)
        rx->between_cb(rx->between_opaque);
    for (int d = 0; d < rx->n_demods; d++) {
        OranRxDemod *dm = rx->demods[d];
        if (dm->desc.slot_done_cb)
            dm->desc.slot_done_cb(dm->desc.opaque, s->ts_end);
    }
    // The ended slot's table moves to prev for late messages. The one it replaces is a full ring
    // turn older, beyond the lateness oran_rx_message() accepts.
    oran_section_table_free(&rx->ctx, s->prev);
    s->prev = s->cur;
    // Has to be saved before arm() overwrites ts_start.
    s->prev_ts = s->ts_start;
    s->cur = nullptr;
    for (int i = 0; i < s->n_stale; i++)
        oran_section_table_free(&rx->ctx, s->stale[i]);
    s->n_stale = 0;
    clear_symbols(rx, s);
    // The ring predecessor holds the furthest slot armed so far. With four records holding slots
    // 10 to 13, the record that ends slot 10 takes 14.
    arm(rx, s, &rx->ring[(idx + rx->n_ring - 1) % rx->n_ring]);
    // Cleared last, so a job that gets in finds the new slot's numbers and cleared counters.
    std::atomic_ref<int32_t>(s->ending).store(0);
}

// Slot distance of (frame, subframe, slot) from (c_frame, c_subframe,
// c_slot), frames wrapping at @p fmod.
int
slot_distance(OranRx *rx, int c_frame, int c_subframe, int c_slot, int frame, int subframe,
              int slot, int fmod)
{
    int mu = rx->cfg.mu;
    // Number of slots in fmod frames; differences are taken modulo this.
    int period = (10 * fmod) << mu;
    int d = (((subframe + 10 * frame - 10 * (c_frame % fmod) - c_subframe) << mu) + slot - c_slot);
    // Folds the difference into [-period/2, period/2). With mu = 1 and fmod = 256, going from
    // 255.9.1 to 0.0.0 gives -5119, and adding the period of 5120 makes it 1: the next slot.
    d %= period;
    if (d < 0)
        d += period;
    if (d >= period / 2)
        d -= period;
    return d;
}

void uplane_place(OranRx *rx, RxRec *r, RxSlot *s);

void
uplane_one(OranRx *rx, RxRec *r)
{
    RxSlot *s = &rx->ring[r->slot_idx];
    std::atomic_ref<int32_t> users(s->users);
    users.fetch_add(1);
    // The numbers are compared below only for messages not late at reception. A late one targets a
    // record already re-armed, whose numbers rightly differ. Frames compare on 8 bits, the range
    // used for message frame numbers.
    bool ended = std::atomic_ref<int32_t>(s->ending).load() != 0;
    // A record that no longer holds the message's slot has ended meanwhile.
    if (!ended && r->offset >= 0)
        ended = (s->frame & 0xFF) != r->frame || s->subframe != r->subframe || s->slot != r->slot;
    if (ended) {
        users.fetch_sub(1);
        oran_log(&rx->ctx, 1, "Packet too late for %d slots", 1);
        stat(rx, ORAN_STAT_UPLANE_LATE);
        return;
    }
    uplane_place(rx, r, s);
    users.fetch_sub(1);
}

void
uplane_place(OranRx *rx, RxRec *r, RxSlot *s)
{
    bool late = r->offset < 0;
    // A late message is checked against the table of the slot that has ended, since cur already
    // belongs to the record's next slot.
    OranSectionTable *t = late ? s->prev : aload(s->cur);
    if (!t) {
        oran_log(&rx->ctx, 1, "no control info for slot %d.%d.%d", r->frame, r->subframe, r->slot);
        stat(rx, ORAN_STAT_NO_CPLANE);
        return;
    }
    int hdr = rx->oran.ecpri.ud_comp_hdr;
    int P = oran_prb_size(hdr);
    const uint8_t *p = r->msg + ORAN_HDR_LEN;
    int left = r->len - ORAN_HDR_LEN;
    // The cast turns a negative entry into 128 or more, so the upper bound checks below also
    // refuse a port without an antenna.
    int ant = (uint8_t)rx->oran.ecpri.ul_port_rev[r->port];
    int n_ant = rx->cfg.n_ant;
    // A message can carry several sections. A refused section ends the whole message, but sections
    // placed before it stay counted.
    while (left >= 4) {
        // The long symbol a section fills stays allocated until the
        // section is done, whatever the slot end does meanwhile.
        struct LongRef {
            RxLong *l = nullptr;
            ~LongRef()
            {
                if (l)
                    long_put(l);
            }
        } held;
        // Four header bytes: 12 bits of section id, 10 of first PRB and 8 of PRB count. Bytes 00
        // 21 04 0A give section 2, first PRB 260 and 10 PRBs.
        int sid = (p[0] << 4) | (p[1] >> 4);
        int start = ((p[1] & 3) << 8) | p[2];
        int num = p[3];
        p += 4;
        left -= 4;
        OranSection *sec = oran_section_find(t, r->port, sid);
        if (!sec) {
            oran_log_error(&rx->ctx, "section_id not found (%d)", sid);
            stat(rx, ORAN_STAT_UPLANE_REFUSED);
            return;
        }
        // A count of 0 means all PRBs of the section, as 8 bits cannot express more than 255.
        if (num == 0) {
            start = 0;
            num = sec->section_type == 1 ? rx->n_prb : sec->n_prb;
        }
        // Must come before decompression, which reads num * P bytes without a check of its own.
        if (left < num * P) {
            oran_log_error(&rx->ctx, "packet too short len=%d expected=%d", left, num * P);
            stat(rx, ORAN_STAT_UPLANE_REFUSED);
            return;
        }
        if (start < sec->start_prb || start + num > sec->start_prb + sec->n_prb) {
            oran_log_error(&rx->ctx, "invalid PRB: start_prb=%d n_prb=%d", start, num);
            stat(rx, ORAN_STAT_UPLANE_REFUSED);
            return;
        }
        // For type 3 with relative_symbol the message numbers symbols from the section's start;
        // otherwise the number already counts from the start of the slot.
        int symb = r->symbol;
        if (sec->section_type == 3 && rx->oran.ecpri.relative_symbol)
            symb += sec->start_symbol;
        if (symb < sec->start_symbol || symb >= sec->start_symbol + sec->n_symbol) {
            oran_log_error(&rx->ctx, "invalid symbol number (%d)", symb);
            stat(rx, ORAN_STAT_UPLANE_REFUSED);
            return;
        }
        CFloat *dst = nullptr;
        if (sec->section_type == 1) {
            // The grid of an ended slot has been handed over and cleared for another slot, so
            // there is nowhere left to put these samples.
            if (late) {
                oran_log(&rx->ctx, 1, "Packet too late for %d slots", -r->offset);
                stat(rx, ORAN_STAT_UPLANE_LATE);
                return;
            }
            // The centre sub-carrier sits at fft_len / 2 and win_first counts from it. With
            // fft_len = 2048, win_first = -600 and start = 10, the column is 1024 - 600 + 120 =
            // 544.
            int col = rx->fft_len / 2 + rx->win_first + 12 * start;
            if (symb >= rx->sps || ant >= n_ant || col < 0 || col + 12 * num > rx->fft_len) {
                stat(rx, ORAN_STAT_UPLANE_REFUSED);
                return;
            }
            dst = s->freq + ((size_t)symb * n_ant + ant) * rx->fft_len + col;
            oran_decompress_prbs(dst, p, num, hdr);
            stat(rx, ORAN_STAT_TYPE1_PLACED);
            // The value before the subtraction equals num just when this section brings the count
            // to 0. With 100 PRBs on 2 ports, expected starts at 200, and the last of four 50-PRB
            // sections sees 50.
            if (std::atomic_ref<int32_t>(s->expected[symb]).fetch_sub(num) == num) {
                // complete is stored before processing is read. If the slot has not started yet,
                // the symbol stays in the grid and slot_start() delivers it.
                std::atomic_ref<int32_t>(s->complete[symb]).store(1);
                if (std::atomic_ref<int32_t>(s->processing).load())
                    deliver(rx, s, symb, false);
            }
        } else {
            // The long symbol announced by this section: same spacing, and
            // its start (after the prefix) at the section's time offset.
            int scs = oran_code_to_scs(sec->frame_structure & 0xF);
            // Late data is still accepted for long symbols, because they can extend beyond the
            // slot that requested them. Offsets then count from the earlier slot's start.
            int64_t ts0 = late ? s->prev_ts : s->ts_start;
            int64_t want = (int64_t)sec->time_offset + sec->cp_length;
            RxLong *found = nullptr;
            pthread_mutex_lock(&rx->long_lock);
            RxLong *l;
            list_for_each_entry(l, &rx->longs, link)
            {
                RxStream *st = &rx->streams[l->stream];
                if (st->fft_len <= 0 || rx->fs / st->fft_len != scs || !l->announced)
                    continue;
                // Same conversion as in oran_rx_send_control(), and the two must stay identical
                // for the equality to hold. fs is rate_mult * 1.92 MHz, so the unit is 1 / 30.72
                // MHz: 6400 samples at rate_mult = 64 make 1600.
                if ((l->start - ts0) * 16 / rx->cfg.rate_mult == want) {
                    found = l;
                    // Taken under the lock, before slot_end() can remove the symbol and drop the
                    // list's reference.
                    std::atomic_ref<int32_t>(l->refs).fetch_add(1);
                    break;
                }
            }
            pthread_mutex_unlock(&rx->long_lock);
            // From here the destructor of held drops the reference, on the early returns as well
            // as at the end of the section.
            held.l = found;
            if (!found) {
                oran_log(&rx->ctx, 1, "no symbol found for slot=%d.%d.%d time_offset=%d", r->frame,
                         r->subframe, r->slot, sec->time_offset);
                stat(rx, ORAN_STAT_NO_LONG_SYMBOL);
                return;
            }
            RxStream *st = &rx->streams[found->stream];
            const int8_t *rev = st->id == LTE_IST_PRACH ? rx->oran.ecpri.prach_port_rev
                                                        : rx->oran.ecpri.ul_port_rev;
            int a = (uint8_t)rev[r->port];
            int rep = symb - sec->start_symbol;
            // The offset counts half sub-carriers: an odd one (a view whose
            // sub-carriers sit half a spacing off the centre's grid) starts
            // in the bin below.
            int col = st->fft_len / 2 + (sec->freq_offset >> 1) + 12 * start;
            // The buffer was sized from the stream's n_ant, n_symb and fft_len, so all three
            // dimensions are checked before anything is written.
            if (a >= st->n_ant || rep >= found->n_symb || col < 0 || col + 12 * num > st->fft_len) {
                stat(rx, ORAN_STAT_UPLANE_REFUSED);
                return;
            }
            dst = found->buf + ((size_t)rep * st->n_ant + a) * st->fft_len + col;
            oran_decompress_prbs(dst, p, num, hdr);
            stat(rx, ORAN_STAT_TYPE3_PLACED);
            // Unlike grid symbols, a finished long symbol is delivered at once, without waiting
            // for its slot to start.
            if (std::atomic_ref<int32_t>(found->expected).fetch_sub(num) == num) {
                std::atomic_ref<int32_t>(found->complete).store(1);
                deliver_long(rx, found, false);
            }
        }
        // The tiny constant added to both powers keeps log10() finite for an all-zero section.
        if (rx->oran.ecpri.debug) {
            double sum = 0, peak = 0;
            for (int k = 0; k < 12 * num; k++) {
                double e = (double)dst[k].re * dst[k].re + (double)dst[k].im * dst[k].im;
                sum += e;
                peak = e > peak ? e : peak;
            }
            oran_log(&rx->ctx, 3,
                     "type=IQ frame=%d sf=%d slot=%d symb=%d sect_id=0x%03x rms=%.1f max=%.1f",
                     r->frame, r->subframe, r->slot, r->symbol, sid,
                     10 * log10(sum / (12 * num) + 1e-30), 10 * log10(peak + 1e-30));
        }
        p += num * P;
        left -= num * P;
    }
}

void
uplane_job(DsuJob *job, void *opaque, int)
{
    RxBatch *b = static_cast<RxBatch *>(opaque);
    int i = job->instance;
    if (i < 0) {
        // Priority 128 carries DSU_JOB_FLAG_MULTI_FINAL: this last call
        // comes after every instance has run.
        tvk_free(b);
        return;
    }
    OranRx *rx = b->rx;
    RxRec *r = &b->recs[i];
    uplane_one(rx, r);
    // The packet goes back only now, as the record's msg pointed into it until the sections were
    // placed.
    r->release(rx, r->packet, 0);
}

RxBatch *
new_batch(OranRx *rx)
{
    RxBatch *b =
            static_cast<RxBatch *>(tvk_malloc(sizeof(RxBatch) + sizeof(RxRec) * (MAX_BATCH - 1)));
    if (b) {
        b->rx = rx;
        b->n = 0;
    }
    return b;
}

void
refuse(OranRx *rx, LteOranReleaseFn *release, void *packet, int counter)
{
    if (counter >= 0)
        stat(rx, counter);
    release(rx, packet, 0);
}

// Reports a jump in the 8-bit sequence number of one port and message kind. After 10, a 13 gives d
// = 2, two messages lost; a repeated 10 gives 255, folded to -1. 0 after 255 is in order, and a
// stored 0xFFFF skips the check.
void
seq_check(OranRx *rx, int port, int kind, int seq)
{
    uint16_t &last = rx->ctx.seq[port][kind];
    if (last != 0xFFFF && seq != ((last + 1) & 0xFF)) {
        int d = (seq - last - 1) & 0xFF;
        if (d > 128)
            d -= 256;
        oran_log(&rx->ctx, 2, "%s %s data discontinuity (%d)", "UL", kind ? "IQ" : "control", d);
    }
    // Updated after a gap too, so one loss is reported once.
    last = (uint16_t)seq;
}

} // namespace

OranRx *
oran_rx_new(const OranRxConfig *cfg, const LteOranConfig *oran)
{
    OranRx *rx = tvk_new<OranRx>();
    if (!rx)
        return nullptr;
    // oran_rx_free() tells from null pointers what has been allocated, so the fields must start at
    // zero.
    memset(rx, 0, sizeof(*rx));
    rx->cfg = *cfg;
    rx->oran = *oran;
    // The current slot and the one after it must be different records.
    if (rx->cfg.slot_fifo_count < 2)
        rx->cfg.slot_fifo_count = 2;
    // Scales the 128-point base FFT to the sub-carrier spacing. With rate_mult = 64 and mu = 1, C
    // = 32: 4096 points at 122.88 MHz, or 30 kHz.
    int C = cfg->rate_mult >> cfg->mu;
    rx->fft_len = C * 128;
    rx->fs = cfg->rate_mult * 1920000;
    rx->sps = cfg->cp_extended ? 12 : 14;
    // The first symbol of each half subframe has a prefix longer by rate_mult samples, which makes
    // the subframe come out at exactly 1 ms. With C = 32 and rate_mult = 64 the prefixes are 288
    // and 352.
    for (int k = 0; k < (rx->sps << cfg->mu); k++) {
        int cp = cfg->cp_extended
                         ? 32 * C
                         : ((k == 0 || k == (7 << cfg->mu)) ? 9 * C + cfg->rate_mult : 9 * C);
        rx->sym_len[k] = cp + rx->fft_len;
    }
    // Messages are released unread until the first oran_rx_slot() has armed the ring.
    rx->not_started = 1;
    rx->win_first = 0;
    rx->win_end = 0;
    init_list_head(&rx->longs);
    pthread_mutex_init(&rx->long_lock, nullptr);
    oran_init(&rx->ctx, oran->ecpri.rtc_id, cfg->n_ant, oran->max_pdu_size, 1, oran->log,
              oran->log_opaque);
    rx->n_ring = rx->cfg.slot_fifo_count;
    rx->ring = tvk_new_array<RxSlot>((size_t)rx->n_ring);
    rx->batch = new_batch(rx);
    if (!rx->ring || !rx->batch) {
        oran_rx_free(rx);
        return nullptr;
    }
    memset(rx->ring, 0, sizeof(RxSlot) * (size_t)rx->n_ring);
    for (int i = 0; i < rx->n_ring; i++) {
        RxSlot *s = &rx->ring[i];
        pthread_mutex_init(&s->ready_lock, nullptr);
        s->freq = tvk_new_array<CFloat>((size_t)rx->sps * cfg->n_ant * rx->fft_len);
        if (!s->freq) {
            oran_rx_free(rx);
            return nullptr;
        }
        clear_symbols(rx, s);
    }
    dsu_job_list_init(&rx->jobs, oran->oran_use_pool ? cfg->pool : nullptr, 0);
    return rx;
}

void
oran_rx_set_between_cb(OranRx *rx, void (*fn)(void *opaque), void *opaque)
{
    // Plain stores that slot_end() reads without a lock, so the callback has to be set when no
    // slot tick can run at the same time.
    rx->between_cb = fn;
    rx->between_opaque = opaque;
}

void
oran_rx_free(OranRx *rx)
{
    if (!rx)
        return;
    if (rx->ring) {
        // Jobs use the ring, the tables and the long symbols, so they have to finish before
        // anything is freed.
        oran_rx_wait(rx);
        for (int i = 0; i < rx->n_ring; i++) {
            oran_section_table_free(&rx->ctx, rx->ring[i].cur);
            oran_section_table_free(&rx->ctx, rx->ring[i].prev);
            for (int k = 0; k < rx->ring[i].n_stale; k++)
                oran_section_table_free(&rx->ctx, rx->ring[i].stale[k]);
            tvk_free(rx->ring[i].freq);
            pthread_mutex_destroy(&rx->ring[i].ready_lock);
        }
    }
    if (rx->batch) {
        // Messages collected but not flushed go back to their owner without being placed.
        for (int i = 0; i < rx->batch->n; i++)
            rx->batch->recs[i].release(rx, rx->batch->recs[i].packet, 0);
        tvk_free(rx->batch);
    }
    RxLong *l, *n;
    list_for_each_entry_safe(l, n, &rx->longs, link) long_put(l);
    for (int d = 0; d < rx->n_demods; d++)
        tvk_free(rx->demods[d]);
    tvk_free(rx->ring);
    pthread_mutex_destroy(&rx->long_lock);
    tvk_free(rx);
}

OranRxDemod *
oran_rx_add_demod(OranRx *rx, const LteInputDemodDesc *desc, OranRxFirstSlotFn *first_slot_cb,
                  LteInputDemod *handle)
{
    if (rx->n_demods >= MAX_DEMODS)
        return nullptr;
    OranRxDemod *d = tvk_new<OranRxDemod>();
    if (!d)
        return nullptr;
    d->rx = rx;
    d->desc = *desc;
    d->first_slot_cb = first_slot_cb;
    d->handle = handle;
    // A demodulator with n_sc = 0 leaves the requested PRB window alone.
    if (desc->n_sc > 0) {
        int first = desc->first_sc, end = desc->first_sc + desc->n_sc;
        if (rx->win_end <= rx->win_first) {
            rx->win_first = first;
            rx->win_end = end;
        } else {
            // The window is the union of all demodulators' ranges: -600..600 and -300..900 give
            // -600..900, or 125 PRBs. Adding one can therefore move win_first, from which grid
            // columns are counted.
            rx->win_first = first < rx->win_first ? first : rx->win_first;
            rx->win_end = end > rx->win_end ? end : rx->win_end;
        }
        rx->n_prb = (rx->win_end - rx->win_first) / 12;
        if (rx->oran.ecpri.gen_prb0 && rx->n_prb > 0)
            oran_set_max_n_prb(&rx->ctx, rx->n_prb);
    }
    rx->demods[rx->n_demods++] = d;
    return d;
}

int
oran_rx_add_stream(OranRxDemod *d, int id, int fft_len, int n_ant, float offset)
{
    OranRx *rx = d->rx;
    // Streams are shared between demodulators when id, FFT length and offset match. n_ant is not
    // compared, so the count given first stands.
    for (int i = 0; i < rx->n_streams; i++) {
        RxStream *st = &rx->streams[i];
        if (st->id == id && st->fft_len == fft_len && st->offset == offset)
            return i;
    }
    TVK_ASSERT(rx->n_streams < LTE_INPUT_MAX_STREAMS);
    RxStream *st = &rx->streams[rx->n_streams];
    st->id = id;
    st->fft_len = fft_len;
    st->n_ant = n_ant;
    st->offset = offset;
    st->half_sc = oran_half_sc(offset);
    // Callbacks report the stream's own index unless oran_rx_set_stream_index() changes it.
    st->user_index = rx->n_streams;
    return rx->n_streams++;
}

void
oran_rx_set_stream_index(OranRx *rx, int stream_index, int user_index)
{
    TVK_ASSERT(stream_index >= 0 && stream_index < rx->n_streams);
    rx->streams[stream_index].user_index = user_index;
}

void
oran_rx_remove_demod(OranRxDemod *d)
{
    OranRx *rx = d->rx;
    // Queued jobs may still call back into this demodulator or fill its long symbols.
    oran_rx_wait(rx);
    pthread_mutex_lock(&rx->long_lock);
    RxLong *l, *n;
    // These symbols point at the demodulator through owner, so they must leave the list before it
    // is freed.
    list_for_each_entry_safe(l, n, &rx->longs, link)
    {
        if (l->owner != d)
            continue;
        list_del(&l->link);
        long_put(l);
    }
    pthread_mutex_unlock(&rx->long_lock);
    // Closes the gap while keeping the others in order. The PRB window and the streams that the
    // demodulator added stay as they are.
    int k = 0;
    for (int i = 0; i < rx->n_demods; i++)
        if (rx->demods[i] != d)
            rx->demods[k++] = rx->demods[i];
    rx->n_demods = k;
    tvk_free(d);
}

// Queues a long symbol for the request of the slot in which it starts. To be asked for, it has to
// be registered by the end of that slot's announce_cb. If memory runs out, nothing is queued and
// the caller is not told.
void
oran_rx_add_symbol(OranRxDemod *d, int stream_index, int64_t start, int n_symb, int64_t value,
                   int sc_start, int sc_count)
{
    OranRx *rx = d->rx;
    TVK_ASSERT(stream_index >= 0 && stream_index < rx->n_streams);
    RxStream *st = &rx->streams[stream_index];
    RxLong *l = tvk_new<RxLong>();
    if (!l)
        return;
    memset(l, 0, sizeof(*l));
    l->stream = stream_index;
    l->owner = d;
    l->start = start;
    // Repeats follow one another without a prefix in between, so the length is a plain multiple of
    // the FFT.
    l->end = start + (int64_t)n_symb * st->fft_len;
    l->n_symb = n_symb;
    l->value = value;
    l->sc_start = sc_start;
    l->sc_count = sc_count;
    // This first reference belongs to the list.
    l->refs = 1;
    l->buf = static_cast<CFloat *>(
            tvk_mallocz(sizeof(CFloat) * (size_t)n_symb * st->n_ant * st->fft_len));
    if (!l->buf) {
        tvk_free(l);
        return;
    }
    pthread_mutex_lock(&rx->long_lock);
    list_add_tail(&l->link, &rx->longs);
    pthread_mutex_unlock(&rx->long_lock);
}

static void
prach_codes(OranRx *rx, const RxStream *st, int w, int *fft_code, int *filter)
{
    // Sub-carrier spacing in hertz: 122880000 / 98304 = 1250.
    int S = rx->fs / st->fft_len;
    *fft_code = 12;
    *filter = 0;
    if (st->id != LTE_IST_PRACH) {
        *filter = st->id == 4 ? 4 : 0;
        return;
    }
    // The filter is chosen from the sub-carrier count, in most cases together with the spacing. A
    // PRACH combination that matches no case keeps the defaults, code 12 and filter 0.
    if (w >= 839 && w <= 972 && S == 1250) {
        *fft_code = 10;
        *filter = 1;
    } else if (w >= 839 && w <= 851 && S == 5000) {
        *filter = 2;
    } else if (w == 141) {
        *filter = 3;
    } else if (w == 1152 && S == 15000) {
        *filter = 6;
    } else if (w == 573 && S == 30000) {
        *filter = 7;
    }
}

// Builds and sends the control requests for the slot n_slot ahead of the current one, and sets the
// counts by which arriving data is judged complete. A repeated call for the same slot replaces its
// table.
void
oran_rx_send_control(OranRx *rx, int n_slot, int uplink)
{
    TVK_ASSERT(n_slot < rx->cfg.slot_fifo_count);
    int idx = (rx->cur + n_slot) % rx->n_ring;
    RxSlot *s = &rx->ring[idx];
    // Replaced tables cannot be freed while jobs may read them. With the stale array full, the
    // request is given up before anything is changed.
    if (s->cur && s->n_stale == (int)(sizeof(s->stale) / sizeof(s->stale[0]))) {
        oran_log_error(&rx->ctx, "too many control requests for slot %d.%d.%d", s->frame,
                       s->subframe, s->slot);
        return;
    }
    OranSectionTable *t = oran_section_table_new(&rx->ctx, s->frame, s->subframe, s->slot);
    if (!t)
        return;
    const EcpriConfig *ec = &rx->oran.ecpri;
    if (uplink && rx->n_prb > 0) {
        int ports = 0;
        for (int a = 0; a < rx->cfg.n_ant; a++) {
            int port = (uint8_t)ec->ul_port_map[a];
            if (port >= ORAN_MAX_PORTS)
                continue;
            // The grid uses section id 1 on every port; long symbols are numbered from 2, so the
            // two cannot collide.
            OranSection *sec = oran_section_add(t, port, 1);
            if (!sec)
                continue;
            sec->section_type = 1;
            sec->start_symbol = 0;
            sec->n_symbol = (uint8_t)rx->sps;
            sec->start_prb = 0;
            sec->n_prb = (uint16_t)rx->n_prb;
            sec->ud_comp_hdr = 0;
            // Counts just the ports that got a section, as data can be expected only from those.
            ports++;
        }
        for (int i = 0; i < rx->sps; i++) {
            // Set before the requests leave, so that the first answer already finds the count to
            // subtract from: 100 PRBs on 4 ports make 400 per symbol.
            astore(s->expected[i], rx->n_prb * ports);
            s->had_expect[i] = ports > 0;
        }
    }
    // The demodulators register the long symbols of the slot (PRACH) now,
    // so that this request carries them: the radio unit answers only what
    // was asked before the air time.
    if (!s->announce_done) {
        s->announce_done = 1;
        // Runs without long_lock, because the callbacks register symbols through
        // oran_rx_add_symbol(), which takes it.
        for (int d = 0; d < rx->n_demods; d++) {
            OranRxDemod *dm = rx->demods[d];
            if (dm->desc.announce_cb)
                dm->desc.announce_cb(dm->desc.opaque, s->ts_start, s->frame, s->subframe, s->slot);
        }
    }
    int next_id = 2;
    pthread_mutex_lock(&rx->long_lock);
    RxLong *l;
    list_for_each_entry(l, &rx->longs, link)
    {
        // The slot may be requested more than once; a symbol already announced keeps its count and
        // is not asked for again.
        if (l->announced || l->start >= s->ts_end)
            continue;
        // Registered after the request of its own slot: a later slot's
        // request cannot ask for it (its time offset would be negative and
        // the radio unit would answer for the wrong slot). It stays
        // unannounced and ends missing with its slot.
        if (l->start < s->ts_start)
            continue;
        RxStream *st = &rx->streams[l->stream];
        const int8_t *map = st->id == LTE_IST_PRACH ? ec->prach_port_map : ec->ul_port_map;
        // Rounded up to whole PRBs: 139 sub-carriers need 12 and 839 need 70.
        int n_prb = (l->sc_count + 11) / 12;
        int fft_code, filter;
        prach_codes(rx, st, l->sc_count, &fft_code, &filter);
        int start_symb = 0;
        // In absolute numbering, walks the symbol boundaries to the one that contains the start.
        // With relative numbering it stays 0.
        if (!ec->relative_symbol) {
            int64_t pos = s->ts_start;
            for (int k = 0; k < rx->sps; k++) {
                pos += rx->sym_len[s->slot * rx->sps + k];
                if (l->start < pos) {
                    start_symb = k;
                    break;
                }
            }
        }
        int64_t toff = (l->start - s->ts_start) * 16 / rx->cfg.rate_mult;
        int ports = 0;
        for (int a = 0; a < st->n_ant; a++) {
            int port = (uint8_t)map[a];
            if (port >= ORAN_MAX_PORTS)
                continue;
            OranSection *sec = oran_section_add(t, port, next_id);
            if (!sec)
                continue;
            sec->section_type = 3;
            sec->filter_index = (uint8_t)filter;
            sec->start_symbol = (uint8_t)start_symb;
            sec->n_symbol = (uint8_t)l->n_symb;
            sec->n_prb = (uint16_t)n_prb;
            // In half sub-carriers, to the centre of the section's first
            // sub-carrier: half a spacing up on a view offset by half a
            // sub-carrier (NB-IoT at 3.75 kHz).
            sec->freq_offset = 2 * l->sc_start + st->half_sc;
            // l->start already lies after the prefix, so time_offset alone points at the data.
            // uplane_place() adds the two back together when it looks for the symbol.
            sec->cp_length = 0;
            sec->time_offset = (uint16_t)(toff < 0 ? 0 : toff);
            // The low nibble is the spacing code that uplane_place() decodes to match streams.
            sec->frame_structure =
                    (uint8_t)((fft_code << 4) | oran_scs_to_code(rx->fs / st->fft_len));
            ports++;
        }
        // Counts PRBs over repeats and ports: 12 PRBs, 12 repeats and 2 ports make 288. The symbol
        // becomes visible to uplane_place() through announced, after the count is in place and
        // under the same lock.
        astore(l->expected, n_prb * l->n_symb * ports);
        l->announced = 1;
        next_id++;
    }
    pthread_mutex_unlock(&rx->long_lock);
    // Nothing to ask for: the slot keeps whatever table it had.
    if (t->count == 0) {
        oran_section_table_free(&rx->ctx, t);
        return;
    }
    TrxPacketDesc pk[ORAN_MAX_PORTS * 8];
    int n = 0;
    OranSlotId id{s->frame, s->subframe, s->slot};
    for (int p = 0; p < ORAN_MAX_PORTS; p++) {
        OranSection *sec;
        list_for_each_entry(sec, &t->sections[p], link)
        {
            if (n >= (int)(sizeof(pk) / sizeof(pk[0])))
                break;
            int size = sec->section_type == 1 ? ORAN_CPLANE1_LEN : ORAN_CPLANE3_LEN;
            memset(&pk[n], 0, sizeof(pk[n]));
            // Without a packet this section's request is not sent, but its entry and expected
            // count remain, so the data ends up reported missing.
            if (!rx->oran.alloc_packet(rx->oran.opaque, &pk[n], size))
                continue;
            pk[n].len = oran_build_cplane(&rx->ctx, pk[n].data, &id, sec);
            pk[n].time = 0;
            pk[n].flag = 1;
            n++;
        }
    }
    // The table is in place before the requests leave: the radio unit may
    // answer before send_packets() returns.
    OranSectionTable *old = s->cur;
    // There is room, as the full case was refused at the top.
    if (old)
        s->stale[s->n_stale++] = old;
    // The release order makes the filled-in sections visible to a job that loads the pointer.
    std::atomic_ref<OranSectionTable *>(s->cur).store(t, std::memory_order_release);
    if (n)
        rx->oran.send_packets(rx->oran.opaque, pk, n);
}

// Checks a received message and queues it for uplane_job(). On each path the packet is released
// once: here when it is dropped, otherwise by the job or by oran_rx_free().
void
oran_rx_message(OranRx *rx, const uint8_t *msg, int size, int type, LteOranReleaseFn *release,
                void *packet)
{
    if (aload(rx->not_started)) {
        release(rx, packet, 0);
        return;
    }
    int bad_hdr;
    if (type == ECPRI_MSG_IQ) {
        stat(rx, ORAN_STAT_UPLANE);
        bad_hdr = ORAN_STAT_UPLANE_REFUSED;
    } else if (type == ECPRI_MSG_RTC) {
        stat(rx, ORAN_STAT_CPLANE);
        oran_log_error(&rx->ctx, "control packet not supported");
        refuse(rx, release, packet, ORAN_STAT_CPLANE_REFUSED);
        return;
    } else {
        oran_log_error(&rx->ctx, "unknown eCPRI msg_type=0x%02x", type);
        refuse(rx, release, packet, ORAN_STAT_BAD_TYPE);
        return;
    }
    OranMsgHeader h;
    if (oran_parse_header(msg, size, &h) < 0) {
        oran_log_error(&rx->ctx, "short packet (len=%d, expected=%d, element=%s)", size,
                       ORAN_HDR_LEN, "oran header");
        refuse(rx, release, packet, bad_hdr);
        return;
    }
    // Bits outside the port mask must equal those of the configured rtc_id; the masked bits select
    // the port.
    if ((h.pcid & ~rx->ctx.port_mask) != (rx->ctx.rtc_id & ~rx->ctx.port_mask)) {
        oran_log_error(&rx->ctx, "unexpected rtc_id=0x%04x", h.pcid);
        refuse(rx, release, packet, bad_hdr);
        return;
    }
    int port = h.pcid & rx->ctx.port_mask;
    const EcpriConfig *ec = &rx->oran.ecpri;
    // A port is accepted if either the uplink or the PRACH map uses it. Which map applies is known
    // only once the section has been looked up.
    if ((uint8_t)ec->ul_port_rev[port] == ECPRI_MAP_UNUSED &&
        (uint8_t)ec->prach_port_rev[port] == ECPRI_MAP_UNUSED) {
        oran_log_error(&rx->ctx, "unexpected port_id=%d", port);
        refuse(rx, release, packet, bad_hdr);
        return;
    }
    // Done before the payload checks, so a message refused there does not also show up as a
    // sequence gap.
    seq_check(rx, port, 1, h.seq_id);
    if (h.payload_version != 1) {
        oran_log_error(&rx->ctx, "unexpected payload_version=%d", h.payload_version);
        refuse(rx, release, packet, bad_hdr);
        return;
    }
    if (h.data_dir != 0) {
        oran_log_error(&rx->ctx, "unexpected data_dir=%d", h.data_dir);
        refuse(rx, release, packet, bad_hdr);
        return;
    }
    // A single load gives index and slot numbers that belong together, even while the slot thread
    // moves on.
    int64_t key = aload(rx->cur_key);
    int cur = (int)(key >> 32);
    int o = slot_distance(rx, (int)(key >> 16) & 0xFFFF, (int)(key >> 8) & 0xFF, (int)key & 0xFF,
                          h.frame_id, h.subframe, h.slot, 256);
    int fifo = rx->cfg.slot_fifo_count;
    // Accepts offsets from -(fifo - 1) to fifo - 1. Ahead, these are the slots armed in the ring;
    // behind, those whose tables are still kept in prev.
    if (o >= fifo) {
        oran_log(&rx->ctx, 1, "Packet too early for %d slots", o - fifo + 1);
        refuse(rx, release, packet, ORAN_STAT_UPLANE_EARLY);
        return;
    }
    if (o <= -fifo) {
        oran_log(&rx->ctx, 1, "Packet too late for %d slots", -o);
        refuse(rx, release, packet, ORAN_STAT_UPLANE_LATE);
        return;
    }
    // The flush replaces the batch and may leave it null if memory is short, hence the two checks
    // that follow.
    if (rx->batch && rx->batch->n >= MAX_BATCH)
        oran_rx_flush(rx);
    if (!rx->batch)
        rx->batch = new_batch(rx);
    if (!rx->batch) {
        release(rx, packet, 0);
        return;
    }
    RxRec *r = &rx->batch->recs[rx->batch->n++];
    r->msg = msg;
    r->len = size;
    r->type = type;
    r->frame = h.frame_id;
    r->subframe = h.subframe;
    r->slot = h.slot;
    r->symbol = h.start_symbol;
    r->port = port;
    r->offset = o;
    // The second addition handles negative offsets, for which % gives a negative result: cur = 1,
    // o = -3 and four records give -2, then 2.
    r->slot_idx = ((cur + o) % rx->n_ring + rx->n_ring) % rx->n_ring;
    r->release = release;
    r->packet = packet;
}

void
oran_rx_flush(OranRx *rx)
{
    RxBatch *b = rx->batch;
    if (!b || b->n == 0)
        return;
    // Replaced before the jobs are queued: from then on the old batch belongs to them, and the
    // final call frees it.
    rx->batch = new_batch(rx);
    static_assert((128 & DSU_JOB_FLAG_MULTI_FINAL) != 0, "the final call frees the batch");
    dsu_job_list_add_multi(&rx->jobs, b->n, uplane_job, b, 128);
}

void
oran_rx_wait(OranRx *rx)
{
    dsu_job_list_wait_all(&rx->jobs);
}

int64_t
oran_rx_slot_ts(OranRx *rx)
{
    return rx->ring[rx->cur].ts_start;
}

static void
publish_cur(OranRx *rx)
{
    const RxSlot *c = &rx->ring[rx->cur];
    // Fields are masked so they cannot run into each other: index 2 and slot 5.3.1 give
    // 0x0000000200050301.
    int64_t key = ((int64_t)rx->cur << 32) | ((int64_t)(c->frame & 0xFFFF) << 16) |
                  ((c->subframe & 0xFF) << 8) | (c->slot & 0xFF);
    astore(rx->cur_key, key);
}

// Slot tick. The first call sets up the timeline; later ones end the current slot and start the
// next, as many times as needed to reach the given numbers.
void
oran_rx_slot(OranRx *rx, int frame, int subframe, int slot)
{
    if (aload(rx->not_started)) {
        RxSlot *c = &rx->ring[rx->cur];
        c->frame = frame;
        c->subframe = subframe;
        c->slot = slot;
        // Internal time counts samples from the start of the first slot.
        c->ts_start = 0;
        c->ts_end = slot_len(rx, slot);
        // Goes in ring order, as each record takes its numbers and start time from the one before.
        for (int i = 1; i < rx->n_ring; i++)
            arm(rx, &rx->ring[(rx->cur + i) % rx->n_ring],
                &rx->ring[(rx->cur + i - 1) % rx->n_ring]);
        for (int d = 0; d < rx->n_demods; d++) {
            OranRxDemod *dm = rx->demods[d];
            if (dm->first_slot_cb)
                dm->first_slot_cb(dm->desc.opaque, frame, subframe, slot);
        }
        publish_cur(rx);
        slot_start(rx, c);
        // Cleared last: messages are let in only when the ring is armed and the current key
        // published.
        astore(rx->not_started, 0);
        return;
    }
    const RxSlot *c = &rx->ring[rx->cur];
    int d = slot_distance(rx, c->frame, c->subframe, c->slot, frame, subframe, slot, 1024);
    // The current slot repeated (d = 0) or an earlier one changes nothing.
    if (d < 1) {
        oran_log(&rx->ctx, 1, "skipping slot in past frame=%d sf=%d slot=%d", frame, subframe,
                 slot);
        stat(rx, ORAN_STAT_PAST_SLOT);
        return;
    }
    // Skipped slots still go through slot_end() and slot_start() below, so the demodulators see
    // each of them and lost symbols are reported.
    if (d > 1) {
        oran_log(&rx->ctx, 1, "skipping %d slot(s) up to frame=%d sf=%d slot=%d", d - 1, frame,
                 subframe, slot);
        stat(rx, ORAN_STAT_SKIPPED_SLOTS);
    }
    // The batch belongs to the read thread, which flushes it after each
    // read; the jobs already queued are waited for before the slot ends.
    for (int i = 0; i < d; i++) {
        oran_rx_wait(rx);
        // The index is kept because cur moves on before slot_end() works on the old record.
        int idx = rx->cur;
        // Readers move on to the next record before this one is re-armed.
        astore(rx->cur, (idx + 1) % rx->n_ring);
        publish_cur(rx);
        slot_end(rx, idx);
        slot_start(rx, &rx->ring[rx->cur]);
    }
}

void
oran_rx_get_stats(OranRx *rx, uint32_t *out)
{
    oran_get_stats(out, rx->counters, 1);
}
