// NR uplink receiver: slot cycle (slot event, work hand-over, slot start),
// symbol measurement and in-order sequencing, stage launching, PUSCH
// release, stream commands, drain and slot completion.
#include "nr_dec_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_pucch_rx.h"
#include "libltephy/nr_srs_rx.h"

#include <math.h>
#include <string.h>

// Runs the receiver's slot cycle. nr_demod_next_slot advances the position, sets the mask of
// missing symbols and raises the slot event; nr_demod_slot_start sets up grid and phases,
// nr_demod_symbol_done feeds the symbols in, and nr_demod_slot_complete finishes the work and
// returns the lists by events. Lists must be handed over before the slot starts, since a slot
// without any releases its symbols. PUSCH stages are jobs launched when last_done reaches their
// marks, which the lock guards, while the missing mask is atomic. nr_demod_end_slot drains without
// events.
void
nr_demod_emit(NrDemod *s, NrDemodEvent *ev)
{
    if (s->config.event_cb)
        s->config.event_cb(s->config.owner, ev);
}

// ---------------------------------------------------------------------------
// Hand-over
// ---------------------------------------------------------------------------

// Preparation of the slot's PUSCHs, on a pool thread while the symbols
// arrive; the thresholds it sets may already be passed, hence the launcher
// at its end.
static void
psch_compute_job_rb_ranges(DsuJob *, void *opaque, int)
{
    NrDemod *s = static_cast<NrDemod *>(opaque);
    NrPuschRxSlot slot;
    memset(&slot, 0, sizeof(slot));
    slot.frame = s->frame;
    slot.subframe = s->subframe;
    slot.slot = s->slot;
    // Only a first view: nr_demod_symbol_done can add missing symbols while this job runs, so the
    // later stages get the mask again.
    slot.missing_mask = __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE);
    slot.clear_ranges = s->clear_ranges;
    slot.n_clear_ranges = s->n_clear_ranges;
    // Neutral placeholders; the rotations from nr_demod_slot_start are passed with the grid when
    // stage A is launched.
    for (int l = 0; l < NR_N_SYMB; l++)
        slot.rot[l] = CFloat{1.0f, 0.0f};
    // Refused PUSCHs are passed over; the others may still have work.
    nr_pusch_rx_prepare(s->prx, &slot, s->psch, s->psch_count);
    pthread_mutex_lock(&s->lock);
    if (nr_pusch_rx_get_n_jobs(s->prx) > 0) {
        int a, b, last;
        nr_pusch_rx_get_thresholds(s->prx, &a, &b, &last);
        s->thr_a = a;
        s->thr_b = b;
        s->thr_b_enabled = b < NR_N_SYMB;
        s->thr_last = last;
        s->psch_prepared = 1;
    }
    nr_demod_launch_stages(s);
    pthread_mutex_unlock(&s->lock);
}

// Symbols the PUSCH stages must pass over: the missing ones, or all of them
// when the slot never started (a drain).
static uint32_t
psch_missing(NrDemod *s)
{
    return s->grid ? __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE) : (uint32_t)NR_SYMB_MASK;
}

static void
psch_stage_a_job(DsuJob *, void *opaque, int)
{
    nr_pusch_rx_stage_a(static_cast<NrDemod *>(opaque)->prx);
}

static void
psch_stage_b_job(DsuJob *, void *opaque, int)
{
    nr_pusch_rx_stage_b(static_cast<NrDemod *>(opaque)->prx);
}

// Stage A was given the mask as it stood at its own mark; symbols lost since then show only in
// this second reading.
static void
psch_stage_cd_job(DsuJob *, void *opaque, int)
{
    NrDemod *s = static_cast<NrDemod *>(opaque);
    // Stages A and B have ended (barrier): the skip flags may change.
    nr_pusch_rx_set_missing(s->prx, psch_missing(s));
    nr_pusch_rx_stage_cd(s->prx);
    // Decoding starts once every stage-D job has ended.
    nr_pusch_rx_decode(s->prx);
}

// The queued job reads frame, subframe and slot, so the position must already be that of the
// list's slot. The previous list must have been given back by nr_demod_slot_complete or
// nr_demod_end_slot.
void
nr_demod_psch_start(NrDemod *s, NrPuschDesc *list, int count)
{
    TVK_ASSERT(s->psch_count == 0);
    s->psch = list;
    s->psch_count = count;
    if (s->prx && count > 0)
        dsu_job_list_add1(&s->slot_jobs, nullptr, psch_compute_job_rb_ranges, s, 8);
}

void
nr_demod_pucch_start(NrDemod *s, NrPucchRx *list, int count)
{
    TVK_ASSERT(s->pucch_count == 0);
    s->pucch = list;
    s->pucch_count = count;
}

void
nr_demod_srs_start(NrDemod *s, NrSrsRx *list, int count)
{
    TVK_ASSERT(s->srs_count == 0);
    s->srs = list;
    s->srs_count = count;
}

// nr_demod_next_slot increments before it raises its event, so the next event names the slot after
// this position.
void
nr_demod_set_pos(NrDemod *s, int frame, int subframe, int slot)
{
    TVK_ASSERT(s->config.is_uplink);
    TVK_ASSERT(frame >= 0 && frame < 1024 && subframe >= 0 && subframe < 10 && slot >= 0 &&
               slot < s->slots_per_sf);
    s->frame = frame;
    s->subframe = subframe;
    s->slot = slot;
}

// ---------------------------------------------------------------------------
// Stream commands
// ---------------------------------------------------------------------------

void
nr_demod_handle_msg(LteInput *, void *data)
{
    NrDemodMsg *m = static_cast<NrDemodMsg *>(data);
    NrDemod *s = m->s;
    switch (m->kind) {
    case 1:
        // The demodulator owns the pattern from here on. A null pointer drops it, and no symbol is
        // then masked out.
        tvk_free(s->pattern);
        s->pattern = m->ptr;
        s->pattern_len = m->ptr ? m->value : 0;
        break;
    case 2:
        s->skip_req = 1;
        break;
    default:
        TVK_ASSERT(0);
    }
}

static void
post(NrDemod *s, int kind, uint16_t *ptr, int value)
{
    NrDemodMsg m{s, kind, ptr, value};
    // If posting fails the handler will not free or keep the pattern, so it is freed here.
    if (lte_input_post_msg(s->config.input, nr_demod_handle_msg, &m, sizeof(m)) < 0)
        tvk_free(ptr);
}

// Takes ownership of the pattern, which holds one entry per slot, with bit l set when symbol l is
// to be received. It must come from the allocator that tvk_free matches.
void
nr_demod_set_ul_symbol_pattern(NrDemod *s, uint16_t *pattern, int len)
{
    TVK_ASSERT(pattern == nullptr || len > 0);
    post(s, 1, pattern, len);
}

// Muting is a pattern of one empty entry, which every slot hits. Unmuting posts a null pattern, so
// it also drops one set earlier with nr_demod_set_ul_symbol_pattern.
void
nr_demod_mute_ul(NrDemod *s, int on)
{
    uint16_t *p = nullptr;
    if (on) {
        p = tvk_new_array<uint16_t>(1);
        TVK_ASSERT(p != nullptr);
        p[0] = 0;
    }
    post(s, 1, p, on ? 1 : 0);
}

void
nr_demod_skip_next_slot(NrDemod *s)
{
    post(s, 2, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Slot cycle
// ---------------------------------------------------------------------------

void
nr_demod_next_slot(NrDemod *s, int64_t ts)
{
    // 1. Advance.
    if (++s->slot == s->slots_per_sf) {
        s->slot = 0;
        if (++s->subframe == 10) {
            s->subframe = 0;
            s->frame = (s->frame + 1) & 1023;
        }
    }
    s->slot_count++;
    // 2. Missing symbols and slot flag.
    uint32_t mask = 0;
    s->slot_flag = NR_SLOT_NORMAL;
    if (s->skip_req) {
        mask = NR_SYMB_MASK;
        s->skip_req = 0;
        s->slot_flag = NR_SLOT_SKIPPED;
    } else if (s->pattern) {
        // Slot number counted from frame 0: mu = 1, frame 2, subframe 3 and slot 1 give 23 * 2 + 1
        // = 47, entry 7 of a 10-entry pattern. It restarts when the frame wraps, so a length that
        // does not divide 10240 << mu jumps there.
        int64_t n = ((int64_t)(s->subframe + 10 * s->frame) << s->config.mu) + s->slot;
        uint16_t e = s->pattern[n % s->pattern_len];
        mask = (e ^ NR_SYMB_MASK) & NR_SYMB_MASK;
        if (e == 0)
            s->slot_flag = NR_SLOT_NO_UL;
    }
    // Stored before the event, because a PUSCH list handed over from the callback queues a job
    // that reads it.
    __atomic_store_n(&s->missing_mask, mask, __ATOMIC_RELEASE);
    // 3. Slot event.
    int64_t pos = ts;
    if (!s->freq_domain && s->radio_rate != s->sample_rate) {
        // The product can outgrow 64 bits on a long stream. Adding half the divisor rounds to
        // nearest: from 30720000 to 23040000, ts = 1 is 0.75 and becomes 1.
        __int128 num = (__int128)ts * s->radio_rate;
        pos = (int64_t)((num + s->sample_rate / 2) / s->sample_rate);
    }
    NrDemodEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.kind = NR_DEMOD_EV_SLOT;
    ev.slot.pos = pos;
    ev.slot.frame = (uint16_t)s->frame;
    ev.slot.slot = (uint8_t)(s->subframe * s->slots_per_sf + s->slot);
    ev.slot.slot_flag = s->slot_flag;
    nr_demod_emit(s, &ev);
}

void
nr_demod_slot_start(NrDemod *s, int64_t ts, CFloat *buf, int stride)
{
    // 1. The carrier within the stream's buffer.
    s->grid = buf ? buf + (s->fft_len / 2 - s->n_sc / 2 + s->config.subcarrier_offset) : nullptr;
    s->ant_stride = stride;
    // 2. Nothing to receive: the stream may skip every symbol.
    s->released = 0;
    if (s->slot_flag != NR_SLOT_NORMAL ||
        (s->psch_count == 0 && s->pucch_count == 0 && s->srs_count == 0)) {
        lte_input_release_symbols(s->config.input, NR_SYMB_MASK);
        s->released = 1;
    }
    // 3. Noise and the in-order window.
    memset(s->noise, 0, sizeof(float) * 2 * NR_N_SYMB * (size_t)s->config.n_ant);
    uint32_t mask = __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE);
    pthread_mutex_lock(&s->lock);
    s->window.done = mask;
    // Missing symbols count as done from the start, so a mask of 3 opens the window at symbol 2.
    // With all 14 missing, the higher bits of ~mask are still set and the result is 14, not
    // undefined.
    s->window.start = (uint32_t)__builtin_ctz(~mask);
    pthread_mutex_unlock(&s->lock);
    // 4. Phase of each symbol; the accumulator runs on from slot to slot.
    const int64_t fs = s->sample_rate, f = s->ref_freq;
    for (int l = 0; l < NR_N_SYMB; l++) {
        int k = NR_N_SYMB * s->slot + l;
        int64_t n = s->cp_normal;
        // The longer prefix falls at the start of each half subframe: symbols 0 and 7 with one
        // slot per subframe, symbol 0 of both slots with two.
        if (k == 0 || k == 7 * s->slots_per_sf)
            n += s->sample_rate_num;
        // An integer remainder, so no rounding error builds up. Each phase continues from the last
        // one, so this function must run once for every slot.
        s->phase_acc = (f * (n + s->fft_len) + s->phase_acc) % fs;
        double a = (double)s->phase_acc * s->phase_step;
        s->rot[l] = s->phase_acc == 0 ? CFloat{1.0f, 0.0f} : CFloat{(float)cos(a), (float)sin(a)};
    }
    // 5. PRACH occasions of this slot.
    if (s->prach_count > 0)
        nr_demod_prach_register(s, ts);
}

static float
energy6(const CFloat *x)
{
    float e = 0;
    for (int k = 0; k < NR_NOISE_SC; k++)
        e += x[k].re * x[k].re + x[k].im * x[k].im;
    return e;
}

// Called with the lock held for a run of symbols without gaps: first = 3 and count = 2 set
// last_done to 4. A symbol that comes early launches nothing until those before it are in.
static void
inorder_run(void *opaque, uint32_t first, uint32_t count)
{
    NrDemod *s = static_cast<NrDemod *>(opaque);
    s->last_done = (int32_t)(first + count - 1);
    nr_demod_launch_stages(s);
}

void
nr_demod_symbol_done(NrDemod *s, CFloat *buf, int stride, int n)
{
    TVK_ASSERT(n >= 0 && n < NR_N_SYMB);
    if (buf) {
        // One noise block on each side, three subcarriers clear of the carrier: the lower covers
        // -9 to -4 from its first subcarrier, the upper starts 3 past its end. A block that does
        // not fit in the row counts as 0.
        const int lo = s->fft_len / 2 + s->config.subcarrier_offset - s->n_sc / 2 - 9;
        const int hi = s->fft_len / 2 + s->config.subcarrier_offset + s->n_sc / 2 + 3;
        float *e = s->noise + (size_t)n * s->config.n_ant * 2;
        for (int a = 0; a < s->config.n_ant; a++) {
            const CFloat *row = buf + (size_t)a * stride;
            e[2 * a] = lo >= 0 ? energy6(row + lo) : 0.0f;
            e[2 * a + 1] = hi + NR_NOISE_SC <= stride ? energy6(row + hi) : 0.0f;
        }
    } else {
        // Marked before the symbol enters the window, so a stage launched by this very symbol sees
        // it as missing.
        __atomic_fetch_or(&s->missing_mask, 1u << n, __ATOMIC_ACQ_REL);
    }
    pthread_mutex_lock(&s->lock);
    dsu_inorder_done(&s->window, (uint32_t)n, inorder_run, s);
    pthread_mutex_unlock(&s->lock);
}

void
nr_demod_launch_stages(NrDemod *s)
{
    // The stages of the PUSCH jobs are queued here once the PUSCH
    // preparation has set their thresholds; until then every mark stays 14.
    // Called with the demodulator mutex held.
    if (s->last_done >= s->thr_a) {
        // last_done never exceeds 13, so a mark of 14 keeps the stage from being queued twice.
        s->thr_a = NR_N_SYMB;
        if (s->psch_prepared) {
            // The grid and the rotations are those of the slot by now, and no
            // stage runs yet.
            nr_pusch_rx_set_grid(s->prx, s->grid, s->ant_stride, s->rot);
            nr_pusch_rx_set_missing(s->prx, psch_missing(s));
            dsu_job_list_add1(&s->slot_jobs, nullptr, psch_stage_a_job, s, 8);
        }
    }
    if (s->thr_b_enabled && s->last_done >= s->thr_b) {
        s->thr_b = NR_N_SYMB;
        if (s->psch_prepared)
            dsu_job_list_add1(&s->slot_jobs, nullptr, psch_stage_b_job, s, 8);
    }
    // Checked last: stages A and B must be in the list ahead of the barrier, even when a drain
    // takes last_done past all the marks at once.
    if (s->last_done >= s->thr_last) {
        s->thr_last = NR_N_SYMB;
        if (s->psch_prepared)
            dsu_job_list_add1(&s->slot_jobs, nullptr, psch_stage_cd_job, s,
                              DSU_JOB_FLAG_SEQ_BEFORE | 8);
    }
}

void
nr_demod_psch_release(NrDemod *s)
{
    dsu_job_list_wait_all(&s->slot_jobs);
    const uint32_t missing = __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE);
    for (int i = s->psch_count - 1; i >= 0; i--) {
        NrPuschDesc *p = &s->psch[i];
        lte_harq_result_clear(&p->dec_result[0]);
        lte_harq_result_clear(&p->dec_result[1]);
        // The cap avoids an undefined shift by 32 or more. start_symb = 2 and n_symb = 3 give
        // 0x1C, and one missing symbol in that span is enough to report the PUSCH as not received.
        uint32_t span = p->n_symb >= 32 ? 0xFFFFFFFFu : ((1u << p->n_symb) - 1u);
        span <<= p->start_symb;
        if (!(missing & span)) {
            if (s->prx && s->psch_prepared)
                nr_pusch_rx_get_dec_stats(s->prx, i, p->dec_result);
            continue;
        }
        const int n_cw = p->n_codeword == 2 ? 2 : 1;
        for (int c = 0; c < n_cw; c++)
            p->cw[c].dec_status = 0;
        p->evm_db = -200.0f;
        p->snr_db = -200.0f;
        p->signal_db = -200.0f;
        if (p->ack_bits && p->n_ack_bits)
            memset(p->ack_bits, 2, p->n_ack_bits);
        if (p->csi_part1_bits && p->n_csi_part1_bits > 0)
            memset(p->csi_part1_bits, 2, (size_t)p->n_csi_part1_bits);
        p->n_csi_part2_bits = 0;
        if (p->capture)
            p->dmrs_decim_out = 1;
        p->not_received = 1;
        // A buffer is invalidated only where harq_clear is set; otherwise this path leaves its
        // contents alone.
        if (!p->skip_decode)
            for (int c = 0; c < 2; c++)
                if (p->cw[c].tb_len != 0 && p->cw[c].harq_clear && p->cw[c].harq_buf)
                    nr_harq_buf_invalidate(p->cw[c].harq_buf);
    }
    if (s->prx)
        nr_pusch_rx_release(s->prx);
    s->psch_prepared = 0;
    s->thr_b_enabled = 0;
}

// ---------------------------------------------------------------------------
// Slot completion
// ---------------------------------------------------------------------------

static void
emit_list(NrDemod *s, int kind, void *list, int count)
{
    NrDemodEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.kind = kind;
    ev.list.list = list;
    ev.list.count = count;
    nr_demod_emit(s, &ev);
}

void
nr_demod_slot_complete(NrDemod *s)
{
    const int n_ant = s->config.n_ant;
    // 1. Noise level from the guard bands.
    double sum = 0;
    for (int i = 0; i < NR_N_SYMB * n_ant * 2; i++)
        sum += s->noise[i];
    // 168 is 14 symbols times two blocks of six subcarriers, so p is the scaled mean per
    // subcarrier and antenna.
    double p = s->power_scale * sum / (n_ant * 168.0);
    float db = p > 0 ? (float)(10.0 * log10(p)) : -200.0f;
    s->noise_db = db < -200.0f ? -200.0f : db;
    // 2. Clear ranges.
    if (s->n_clear_ranges > 0 && s->grid) {
        // Done before PUCCH and SRS are demodulated below; the PUSCH preparation was given the
        // same ranges. Each is a start and a length, cut at the carrier's end: 1260 and 24 with
        // 1272 subcarriers clear 12.
        for (int l = 0; l < NR_N_SYMB; l++) {
            for (int a = 0; a < n_ant; a++) {
                CFloat *row = s->grid + (size_t)(l * n_ant + a) * s->ant_stride;
                for (int r = 0; r < s->n_clear_ranges; r++) {
                    int st = s->clear_ranges[2 * r], n = s->clear_ranges[2 * r + 1];
                    if (st >= s->n_sc)
                        continue;
                    if (st + n > s->n_sc)
                        n = s->n_sc - st;
                    memset(row + st, 0, sizeof(CFloat) * (size_t)n);
                }
            }
        }
    }
    // 3. PUSCH.
    if (s->psch_count != 0)
        nr_demod_psch_release(s);
    pthread_mutex_lock(&s->lock);
    // Back to idle, so that symbols of the next slot launch nothing until its own preparation has
    // set the marks.
    s->last_done = -1;
    s->thr_a = s->thr_b = s->thr_last = NR_N_SYMB;
    pthread_mutex_unlock(&s->lock);
    {
        NrPuschDesc *l = s->psch;
        int n = s->psch_count;
        // Detached before the event, so the owner can hand over a new list from the callback
        // without tripping the assertion. Unlike PUCCH and SRS, this event is raised for an empty
        // list too.
        s->psch = nullptr;
        s->psch_count = 0;
        emit_list(s, NR_DEMOD_EV_PUSCH, l, n);
    }
    // 4. PUCCH: each record demodulated in list order.
    if (s->pucch_count != 0) {
        NrPucchRx *l = s->pucch;
        int n = s->pucch_count;
        for (int i = 0; i < n; i++)
            nr_demod_pucch_rx(s, &l[i]);
        s->pucch = nullptr;
        s->pucch_count = 0;
        emit_list(s, NR_DEMOD_EV_PUCCH, l, n);
    }
    // 5. SRS: each record in list order (the resources of a non-codebook
    // set one after another, the last one evaluating the set).
    if (s->srs_count != 0) {
        NrSrsRx *l = s->srs;
        int n = s->srs_count;
        for (int i = 0; i < n; i++)
            nr_demod_srs(s, &l[i]);
        s->srs = nullptr;
        s->srs_count = 0;
        emit_list(s, NR_DEMOD_EV_SRS, l, n);
    }
}

void
nr_demod_end_slot(NrDemod *s, NrDemodDrain *out)
{
    pthread_mutex_lock(&s->lock);
    // Pretends that all symbols are in, so that waiting stages get queued. If the preparation is
    // still running, its own launcher call finds this value and queues them.
    s->last_done = NR_N_SYMB - 1;
    nr_demod_launch_stages(s);
    pthread_mutex_unlock(&s->lock);
    if (s->psch_count > 0)
        nr_demod_psch_release(s);
    dsu_thread_pool_set_priority_level(s->config.pool, 3072);
    dsu_job_list_wait_all(&s->jobs2);
    // The lists go back to the caller through out, and PUCCH and SRS records are returned without
    // being demodulated. Clearing the fields lets new lists be handed over.
    out->psch = s->psch;
    out->psch_count = s->psch_count;
    out->pucch = s->pucch;
    out->pucch_count = s->pucch_count;
    out->srs = s->srs;
    out->srs_count = s->srs_count;
    out->prach = s->prach_occ;
    out->prach_count = s->prach_count;
    s->psch = nullptr;
    s->psch_count = 0;
    s->pucch = nullptr;
    s->pucch_count = 0;
    s->srs = nullptr;
    s->srs_count = 0;
    s->prach_occ = nullptr;
    s->prach_count = 0;
}
