// RLC entity: life cycle, per-SN tables, common interface and transmit-state
// notification (TS 36.322, TS 38.322).
#include "rlc_internal.h"

#include <string.h>

// Gives the tick that timer deadlines are computed from, so an expiry stored in a timer can be
// compared with it directly, as rlc_end does for the hold timer.
int64_t
rlc_now(const RlcEntity *s)
{
    return s->config.clock->tick;
}

// Does nothing when no log callback is configured, so callers need no check of their own. The
// va_list ends with this call, so the callback must finish formatting before it returns.
void
rlc_log(const RlcEntity *s, int level, const char *format, ...)
{
    if (!s->config.log)
        return;
    va_list ap;
    va_start(ap, format);
    s->config.log(s->config.log_opaque, level, format, ap);
    va_end(ap);
}

// Uses up the failures armed by rlc_set_rx_alloc_fail before it allocates: with a count of 2, two
// calls return null and the third reaches tvk_malloc. The memory must be treated as uninitialised,
// which is why rlc_rx_rec_set clears a new block itself.
void *
rlc_rx_alloc(RlcEntity *s, size_t size)
{
    if (s->rx_alloc_fail > 0) {
        s->rx_alloc_fail--;
        return nullptr;
    }
    return tvk_malloc(size);
}

// ---- two-level per-SN tables ----

RlcTxSlot *
rlc_tx_slot(RlcEntity *s, uint32_t sn)
{
    // Masking lets callers pass an unwrapped value such as tx_next - 1: with a 10-bit SN, 0 - 1
    // becomes 1023.
    sn &= s->tx_mask;
    RlcTxBlock *b = s->tx_blocks[sn / RLC_BLOCK_SLOTS];
    // Null means that the whole block is absent. An empty slot in a present block still gives a
    // pointer, so callers must also test its pdu.
    return b ? &b->slot[sn % RLC_BLOCK_SLOTS] : nullptr;
}

// Finds the slot as rlc_tx_slot does, but creates a missing block, taking the reserve before it
// allocates. The use count is left alone: after filling an empty slot the caller must call
// rlc_tx_slot_filled, or the block would be released while slots are still in use.
RlcTxSlot *
rlc_tx_slot_get(RlcEntity *s, uint32_t sn)
{
    sn &= s->tx_mask;
    RlcTxBlock **pb = &s->tx_blocks[sn / RLC_BLOCK_SLOTS];
    if (!*pb) {
        if (s->tx_reserve) {
            *pb = s->tx_reserve;
            s->tx_reserve = nullptr;
        } else {
            *pb = tvk_new<RlcTxBlock>();
            if (!*pb)
                return nullptr;
        }
    }
    return &(*pb)->slot[sn % RLC_BLOCK_SLOTS];
}

// Call once for each slot that goes from empty to filled. The block must already exist, because
// its pointer is not tested here.
void
rlc_tx_slot_filled(RlcEntity *s, uint32_t sn)
{
    sn &= s->tx_mask;
    s->tx_blocks[sn / RLC_BLOCK_SLOTS]->count++;
}

// Empties a slot without freeing its PDU, which the caller must have done or taken over. A
// non-null pdu is the mark of a used slot, so the pointer must still be in place here; a second
// call for the same SN then returns early and cannot lower the count twice.
void
rlc_tx_slot_clear(RlcEntity *s, uint32_t sn)
{
    sn &= s->tx_mask;
    RlcTxBlock **pb = &s->tx_blocks[sn / RLC_BLOCK_SLOTS];
    RlcTxBlock *b = *pb;
    if (!b || !b->slot[sn % RLC_BLOCK_SLOTS].pdu)
        return;
    memset(&b->slot[sn % RLC_BLOCK_SLOTS], 0, sizeof(RlcTxSlot));
    if (--b->count == 0) {
        *pb = nullptr;
        // One empty block is kept so that a window moving from block to block can recycle memory
        // instead of allocating each time.
        if (!s->tx_reserve) {
            s->tx_reserve = b; // all slots are zero again
        } else {
            tvk_free(b);
        }
    }
}

RlcRxRec *
rlc_rx_rec(const RlcEntity *s, uint32_t sn)
{
    sn &= s->rx_mask;
    RlcRxBlock *b = s->rx_blocks[sn / RLC_BLOCK_SLOTS];
    return b ? b->slot[sn % RLC_BLOCK_SLOTS] : nullptr;
}

// Stores a record for an SN that has none, creating the block if needed. On false nothing was
// stored, so the record still belongs to the caller.
bool
rlc_rx_rec_set(RlcEntity *s, uint32_t sn, RlcRxRec *rec)
{
    sn &= s->rx_mask;
    RlcRxBlock **pb = &s->rx_blocks[sn / RLC_BLOCK_SLOTS];
    if (!*pb) {
        if (s->rx_reserve) {
            *pb = s->rx_reserve;
            s->rx_reserve = nullptr;
        } else {
            *pb = static_cast<RlcRxBlock *>(rlc_rx_alloc(s, sizeof(RlcRxBlock)));
            if (!*pb)
                return false;
            memset(*pb, 0, sizeof(RlcRxBlock));
        }
    }
    RlcRxRec **slot = &(*pb)->slot[sn % RLC_BLOCK_SLOTS];
    // Overwriting a record would leak the old one and count the slot twice, so its block could not
    // drop back to zero.
    TVK_ASSERT(!*slot);
    *slot = rec;
    (*pb)->count++;
    return true;
}

// Detaches the record but does not free it; the caller must hold its own pointer if the record is
// still needed. Clearing an empty slot has no effect.
void
rlc_rx_rec_clear(RlcEntity *s, uint32_t sn)
{
    sn &= s->rx_mask;
    RlcRxBlock **pb = &s->rx_blocks[sn / RLC_BLOCK_SLOTS];
    RlcRxBlock *b = *pb;
    if (!b || !b->slot[sn % RLC_BLOCK_SLOTS])
        return;
    b->slot[sn % RLC_BLOCK_SLOTS] = nullptr;
    if (--b->count == 0) {
        *pb = nullptr;
        if (!s->rx_reserve) {
            // With a count of zero the slots are all null again, so the block can be reused
            // without a memset.
            s->rx_reserve = b;
        } else {
            tvk_free(b);
        }
    }
}

// Frees the array of SDU references, not the SDUs they refer to; those are handed back through
// ack_sdu and the sdu_released callback.
void
rlc_tx_pdu_free(RlcTxPdu *pdu)
{
    if (!pdu)
        return;
    tvk_free(pdu->bounds);
    tvk_free(pdu->sdus);
    tvk_free(pdu->data);
    tvk_free(pdu);
}

void
rlc_rx_rec_free(RlcRxRec *rec)
{
    if (!rec)
        return;
    RlcRxSeg *seg = rec->segs;
    while (seg) {
        // The link has to be read before the segment that holds it is freed.
        RlcRxSeg *next = seg->next;
        tvk_free(seg);
        seg = next;
    }
    tvk_free(rec);
}

// ---- life cycle ----

static void
check_widths(const RlcConfig *c)
{
    // An SN width of 0 means that the direction has no sequence numbers: its mask, window and
    // header size become 0, and rlc_get_pdu or rlc_rx_pdu takes the transparent path.
    if (c->rat == RLC_RAT_LTE && c->mode == RLC_UM) {
        TVK_ASSERT(c->tx_sn_bits == 0 || c->tx_sn_bits == 5 || c->tx_sn_bits == 10);
        TVK_ASSERT(c->rx_sn_bits == 0 || c->rx_sn_bits == 5 || c->rx_sn_bits == 10);
        TVK_ASSERT(c->tx_li_bits == 0 || c->tx_li_bits == 11);
        TVK_ASSERT(c->rx_li_bits == 0 || c->rx_li_bits == 11);
    } else if (c->rat == RLC_RAT_LTE && c->mode == RLC_AM) {
        TVK_ASSERT(c->tx_sn_bits == 10 || c->tx_sn_bits == 16);
        TVK_ASSERT(c->rx_sn_bits == 10 || c->rx_sn_bits == 16);
        TVK_ASSERT(c->tx_li_bits == 11 || c->tx_li_bits == 15);
        TVK_ASSERT(c->rx_li_bits == 11 || c->rx_li_bits == 15);
    } else if (c->rat == RLC_RAT_NR && c->mode == RLC_UM) {
        TVK_ASSERT(c->tx_sn_bits == 0 || c->tx_sn_bits == 6 || c->tx_sn_bits == 12);
        TVK_ASSERT(c->rx_sn_bits == 0 || c->rx_sn_bits == 6 || c->rx_sn_bits == 12);
    } else {
        TVK_ASSERT(c->rat == RLC_RAT_NR && c->mode == RLC_AM);
        TVK_ASSERT(c->tx_sn_bits == 12 || c->tx_sn_bits == 18);
        TVK_ASSERT(c->rx_sn_bits == 12 || c->rx_sn_bits == 18);
    }
    TVK_ASSERT(c->clock);
}

// Reports the end of receive activity once the hold time has passed without a further PDU
// restarting the timer in rlc_rx_pdu.
static void
rx_hold_cb(void *opaque, Timer *)
{
    RlcEntity *s = static_cast<RlcEntity *>(opaque);
    if (s->config.ops.rx_activity)
        s->config.ops.rx_activity(s->config.opaque, 0, 0);
}

// Releases an entity in whatever state it is, including one half built by rlc_init, hence the
// tests on both tables. Timers and work items are not touched, so rlc_end must stop and detach
// them first.
static void
free_all(RlcEntity *s)
{
    if (s->tx_blocks) {
        for (int i = 0; i < s->nb_tx_blocks; i++) {
            RlcTxBlock *b = s->tx_blocks[i];
            if (!b)
                continue;
            for (int j = 0; j < RLC_BLOCK_SLOTS; j++)
                rlc_tx_pdu_free(b->slot[j].pdu);
            tvk_free(b);
        }
        tvk_free(s->tx_blocks);
    }
    tvk_free(s->tx_reserve);
    if (s->rx_blocks) {
        for (int i = 0; i < s->nb_rx_blocks; i++) {
            RlcRxBlock *b = s->rx_blocks[i];
            if (!b)
                continue;
            for (int j = 0; j < RLC_BLOCK_SLOTS; j++)
                rlc_rx_rec_free(b->slot[j]);
            tvk_free(b);
        }
        tvk_free(s->rx_blocks);
    }
    tvk_free(s->rx_reserve);
    // An NR record being segmented is in the transmit table in AM only.
    if (s->cur_pdu && s->config.mode != RLC_AM)
        rlc_tx_pdu_free(s->cur_pdu);
    RlcRetxRange *r, *r1;
    list_for_each_entry_safe(r, r1, &s->retx_list, link)
    {
        tvk_free(r);
    }
    RlcAckRange *a, *a1;
    list_for_each_entry_safe(a, a1, &s->ack_list, link)
    {
        tvk_free(a);
    }
    RlcRxRec *rec, *rec1;
    list_for_each_entry_safe(rec, rec1, &s->deliver_list, link)
    {
        rlc_rx_rec_free(rec);
    }
    RlcSnRange *g, *g1;
    list_for_each_entry_safe(g, g1, &s->range_list, link)
    {
        tvk_free(g);
    }
    tvk_free(s->spare_range);
    tvk_free(s->rbuf);
    tvk_free(s);
}

// Builds the entity from a copy of the configuration, so the caller's structure may go away
// afterwards. Returns null if an allocation fails; a width that does not suit the mode trips an
// assertion instead.
RlcEntity *
rlc_init(const RlcConfig *config)
{
    check_widths(config);
    RlcEntity *s = tvk_new<RlcEntity>();
    if (!s)
        return nullptr;
    s->config = *config;
    const RlcConfig *c = &s->config;
    // The window is half the SN space, which keeps old and new SNs apart after a wrap: 10 bits
    // give mask 1023 and window 512.
    s->tx_mask = c->tx_sn_bits ? (1u << c->tx_sn_bits) - 1 : 0;
    s->tx_win = c->tx_sn_bits ? 1u << (c->tx_sn_bits - 1) : 0;
    s->rx_mask = c->rx_sn_bits ? (1u << c->rx_sn_bits) - 1 : 0;
    s->rx_win = c->rx_sn_bits ? 1u << (c->rx_sn_bits - 1) : 0;
    // Fixed header size in bytes, the SN plus its flag bits rounded up: 10 bits give 18 / 8 = 2,
    // 16 bits give 3, 5 bits give 1.
    s->tx_hdr = c->tx_sn_bits ? (c->tx_sn_bits + 8) / 8 : 0;
    s->rx_hdr = c->rx_sn_bits ? (c->rx_sn_bits + 8) / 8 : 0;
    // The lists must be valid before the first jump to fail, because free_all walks all of them.
    init_list_head(&s->retx_list);
    init_list_head(&s->ack_list);
    init_list_head(&s->deliver_list);
    init_list_head(&s->range_list);
    s->rx_ms = 0;
    s->um_lower = s->rx_win; // VR(UH) - window with VR(UH) = 0
    s->last_has_data = 0;
    s->last_status = 0;

    if (c->rx_sn_bits) {
        // Twice the window is the full SN space, and the division rounds up so that a space
        // smaller than one block still gets one.
        s->nb_rx_blocks = (int)((s->rx_win * 2 + RLC_BLOCK_SLOTS - 1) / RLC_BLOCK_SLOTS);
        s->rx_blocks = tvk_new_array<RlcRxBlock *>((size_t)s->nb_rx_blocks);
        s->rx_reserve = tvk_new<RlcRxBlock>();
        s->rbuf = static_cast<uint8_t *>(tvk_malloc(c->max_sdu_size ? c->max_sdu_size : 1));
        if (!s->rx_blocks || !s->rx_reserve || !s->rbuf)
            goto fail;
    }
    if (c->mode == RLC_AM) {
        s->nb_tx_blocks = (int)((s->tx_win * 2 + RLC_BLOCK_SLOTS - 1) / RLC_BLOCK_SLOTS);
        s->tx_blocks = tvk_new_array<RlcTxBlock *>((size_t)s->nb_tx_blocks);
        s->tx_reserve = tvk_new<RlcTxBlock>();
        if (!s->tx_blocks || !s->tx_reserve)
            goto fail;
        lte_timer_init(c->clock, &s->t_status_prohibit, rlc_status_prohibit_cb, s);
        lte_timer_init(c->clock, &s->t_poll_retransmit, rlc_poll_retransmit_cb, s);
    }
    lte_timer_init(c->clock, &s->t_reassembly, rlc_reassembly_timer_cb, s);
    lte_timer_init(c->clock, &s->t_rx_hold, rx_hold_cb, s);
    return s;
fail:
    free_all(s);
    return nullptr;
}

static void
release_job(DsuJob *, void *opaque, int)
{
    free_all(static_cast<RlcEntity *>(opaque));
}

// Shuts the entity down in order: timers, pending work, acknowledgements, activity report, then
// release. With flush_acks the queued acknowledgements are still processed and may call
// sdu_released; otherwise they are dropped. The entity must not be used after this call.
void
rlc_end(RlcEntity *s, bool flush_acks)
{
    lte_timer_stop(&s->t_reassembly);
    if (s->config.mode == RLC_AM) {
        lte_timer_stop(&s->t_status_prohibit);
        lte_timer_stop(&s->t_poll_retransmit);
        if (s->ack_work) {
            // The queued item outlives the entity, so its back pointer is cleared; ack_work_run
            // sees null and finishes without touching freed memory.
            s->ack_work->s = nullptr;
            s->ack_work = nullptr;
        }
        rlc_ack_flush(s, flush_acks);
    }
    if (s->deliver_work) {
        s->deliver_work->s = nullptr;
        s->deliver_work = nullptr;
    }
    if (s->config.ops.rx_activity) {
        int remaining = 0;
        // Hands over the hold time still to run, so that the receiver of the callback can honour
        // it: expiry 120 at tick 100 gives 20. It must be read before the timer is stopped.
        if (lte_timer_is_active(&s->t_rx_hold)) {
            int64_t r = s->t_rx_hold.expiry - rlc_now(s);
            remaining = r > 0 ? (int)r : 0;
        }
        s->config.ops.rx_activity(s->config.opaque, 0, remaining);
    }
    lte_timer_stop(&s->t_rx_hold);
    dsu_thread_pool_add1(s->config.pool, nullptr, release_job, s, DSU_JOB_PRIO_LOW);
}

// ---- common interface ----

bool
rlc_has_data(RlcEntity *s, int *status)
{
    int st = 0;
    bool r;
    // Outside AM, data counts here only while an SDU is in hand; rlc_notify adds what waits in the
    // upper layer. In AM the tests follow the order in which rlc_get_pdu_am picks what to send.
    if (s->config.mode != RLC_AM) {
        r = s->cur_valid;
    } else if (s->status_triggered && !lte_timer_is_active(&s->t_status_prohibit)) {
        st = 1;
        r = true;
    } else if (!list_empty(&s->retx_list) || (s->cur_valid && !s->window_stalled)) {
        r = true;
    } else {
        r = s->poll_expired && s->tx_next != s->tx_next_ack;
    }
    if (status)
        *status = st;
    return r;
}

// Calls tx_state only when the pair of flags differs from the last one reported, so it can be
// called after any change of state without flooding the MAC.
void
rlc_notify(RlcEntity *s)
{
    int st;
    bool hd = rlc_has_data(s, &st);
    if (!hd)
        hd = s->upper_has_data && !s->window_stalled;
    // While suspended the last reported values stay as they are, so the first call after resuming
    // compares against the zeros set by rlc_set_suspended.
    if (s->suspended)
        return;
    if ((int)hd == s->last_has_data && st == s->last_status)
        return;
    s->last_has_data = hd;
    s->last_status = st;
    if (s->config.ops.tx_state)
        s->config.ops.tx_state(s->config.opaque, hd, st);
}

// Estimates the bytes waiting to be sent: queued SDUs, the rest of the current one and, in AM, a
// STATUS and retransmissions. With headers it assumes that LTE packs everything into one PDU while
// NR uses one PDU per SDU.
int
rlc_get_buffer_size(RlcEntity *s, bool with_headers, int *status_bytes)
{
    int n = 0;
    int64_t bytes = 0;
    if (s->config.ops.queued_bytes)
        bytes = s->config.ops.queued_bytes(s->config.opaque, &n);
    if (s->cur_valid) {
        n++;
        bytes += s->cur_len - s->cur_off;
    }
    if (with_headers && n > 0 && s->config.tx_sn_bits) {
        if (s->config.rat == RLC_RAT_NR) {
            if (s->cur_valid && s->cur_off > 0)
                bytes += 2;
            bytes += (int64_t)n * s->tx_hdr;
        } else {
            bytes += s->tx_hdr;
            // One length field is needed for each SDU but the last. At 15 bits each takes 2 bytes
            // with its E bit; otherwise it takes 12 bits, so n = 3 gives two fields in 3 bytes and
            // n = 4 gives three in 5.
            if (s->config.tx_li_bits == 15)
                bytes += 2 * (n - 1);
            else if (n & 1)
                bytes += 3 * (n - 1) / 2;
            else
                bytes += 3 * (n - 2) / 2 + 2;
        }
    }
    int st = 0;
    if (s->config.mode == RLC_AM) {
        // New data cannot go out through a full window, so it is left out before the STATUS and
        // retransmission bytes are added.
        if (s->window_stalled)
            bytes = 0;
        if (s->status_triggered && !lte_timer_is_active(&s->t_status_prohibit))
            st = rlc_status_size(s);
        bytes += st + s->nacked_pdus_bytes;
        if (with_headers)
            bytes += s->retx_overhead;
        // With nothing else to send, an expired poll timer still resends the last SN, so its size
        // is reported to obtain a grant for it.
        if (bytes == 0 && s->poll_expired && s->tx_next != s->tx_next_ack) {
            RlcTxSlot *slot = rlc_tx_slot(s, s->tx_next - 1);
            if (slot && slot->pdu)
                bytes = with_headers ? slot->pdu->pdu_len : slot->pdu->data_len;
        }
    }
    if (status_bytes)
        *status_bytes = st;
    return bytes > 0x7fffffff ? 0x7fffffff : (int)bytes;
}

// Returns 1 while retransmissions, receive gaps, queued SDUs or a partly sent SDU remain. SNs that
// were sent but not yet acknowledged do not count by themselves.
int
rlc_is_busy(RlcEntity *s)
{
    if (s->config.mode == RLC_AM) {
        if (!list_empty(&s->retx_list) || s->rx_highest != s->rx_next)
            return 1;
    } else if (s->config.rx_sn_bits) {
        // reassembly window not empty
        if (s->config.rat == RLC_RAT_LTE
                    ? s->rx_next != s->rx_highest
                    : s->rx_next != s->rx_highest || !list_empty(&s->range_list))
            return 1;
    }
    int n = 0;
    if (s->config.ops.queued_bytes && s->config.ops.queued_bytes(s->config.opaque, &n) > 0)
        return 1;
    return s->cur_valid ? 1 : 0;
}

void
rlc_set_upper_has_data(RlcEntity *s, int flag)
{
    s->upper_has_data = flag != 0;
    rlc_notify(s);
}

void
rlc_set_suspended(RlcEntity *s, int flag)
{
    if (flag) {
        s->suspended = false;
        // Clearing the last values along with the idle report makes rlc_notify report again on
        // resume if there is something to send.
        s->last_has_data = 0;
        s->last_status = 0;
        if (s->config.ops.tx_state)
            s->config.ops.tx_state(s->config.opaque, 0, 0);
        s->suspended = true;
    } else {
        s->suspended = false;
        rlc_notify(s);
    }
}

// Affects LTE UM alone; in the other modes the call leaves the numbering as it is.
void
rlc_reset_sn(RlcEntity *s)
{
    if (s->config.rat == RLC_RAT_LTE && s->config.mode == RLC_UM)
        s->vt_us = 0;
}

void
rlc_set_drop_rate(RlcEntity *s, int percent)
{
    s->drop_rate = (uint8_t)(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

// Takes over all callbacks and their opaque pointer but keeps the target's own max_retx.
void
rlc_copy_ops(RlcConfig *target, const RlcConfig *source)
{
    RbMaxRetxFn *keep = target->ops.max_retx;
    target->ops = source->ops;
    target->ops.max_retx = keep;
    target->opaque = source->opaque;
}

RlcConfig *
rlc_get_config(RlcEntity *s)
{
    return &s->config;
}

uint64_t
rlc_get_rx_nomem_drops(const RlcEntity *s)
{
    return s->rx_nomem_drops;
}

void
rlc_set_rx_alloc_fail(RlcEntity *s, int count)
{
    s->rx_alloc_fail = count;
}

// ---- PDU exchange with the MAC ----

int
rlc_get_pdu(RlcEntity *s, uint8_t *buf, int buf_len_max, int *new_data, int *poll)
{
    *new_data = 0;
    *poll = 0;
    if (buf_len_max <= 0)
        return -1;
    if (s->config.mode == RLC_AM)
        return rlc_get_pdu_am(s, buf, buf_len_max, new_data, poll);
    int ret = -1;
    if (s->config.tx_sn_bits == 0) {
        ret = rlc_get_pdu_tm(s, buf, buf_len_max);
    } else if (s->config.rat == RLC_RAT_LTE) {
        RlcTxPdu *pdu = build_pdu_from_packets(s, buf_len_max);
        if (pdu) {
            // Each LTE UM PDU uses up one SN, and the counter advances before the outcome of
            // build_pdu is known. There is no retransmission, so the PDU is freed at once.
            pdu->sn = s->vt_us;
            s->vt_us = (s->vt_us + 1) & s->tx_mask;
            int taken;
            ret = build_pdu(s, &taken, buf, buf_len_max, pdu, 0, RLC_SO_END);
            rlc_tx_pdu_free(pdu);
        }
    } else {
        int so, len;
        RlcTxPdu *pdu = build_pdu_from_packet_nr(s, buf_len_max, &so, &len);
        if (pdu) {
            int taken;
            ret = build_pdu(s, &taken, buf, buf_len_max, pdu, so, so + len - 1);
            TVK_ASSERT(ret > 0 && taken == len);
            // An SDU sent whole has so = 0 and leaves vt_us alone; pieces of a segmented SDU share
            // one SN, which moves on with the last piece.
            if (so + len == pdu->data_len) {
                // last piece sent: a segmented SDU consumed its SN
                if (so > 0)
                    s->vt_us = (s->vt_us + 1) & s->tx_mask;
                rlc_tx_pdu_free(pdu);
            }
        }
    }
    if (ret > 0)
        *new_data = 1;
    rlc_notify(s);
    return ret;
}

int
rlc_rx_pdu(RlcEntity *s, const uint8_t *data, int len)
{
    // A rate of 0 skips the draw and 100 drops every PDU, since the remainder runs from 0 to 99.
    if (s->drop_rate && s->config.rnd && rnd_next_u32(s->config.rnd) % 100 < s->drop_rate) {
        rlc_log(s, LOG_LEVEL_INFO, "RLC PDU dropped due to configured drop rate\n");
        rlc_notify(s);
        return 0;
    }
    int ret = 0;
    // This check also guarantees that data[0] exists for the D/C test below.
    if (len <= 0 || len < s->rx_hdr) {
        rlc_log(s, LOG_LEVEL_WARN, "premature EOB\n");
    } else if (s->config.rx_sn_bits == 0) {
        // transparent: the PDU is the SDU
        if (len <= s->config.max_sdu_size || s->config.max_sdu_size == 0) {
            s->config.ops.deliver_sdu(s->config.opaque, data, len,
                                      s->config.work_queue ? 0 : RLC_DELIVER_INLINE);
            if (s->config.ops.batch_end)
                s->config.ops.batch_end(s->config.opaque);
            ret = 1;
        } else {
            rlc_log(s, LOG_LEVEL_WARN, "SDU too long\n");
        }
    } else if (s->config.mode == RLC_AM && !(data[0] & 0x80)) {
        // A clear top bit marks a control PDU in AM. It leaves ret at 0, so a STATUS does not
        // count as receive activity.
        rlc_rx_status(s, data, len);
    } else {
        ret = rlc_rx_data(s, data, len);
    }
    rlc_notify(s);
    if (ret == 1 && s->config.ops.rx_activity) {
        // Start of activity is reported once; later PDUs just push the hold timer further out.
        if (!lte_timer_is_active(&s->t_rx_hold))
            s->config.ops.rx_activity(s->config.opaque, 1, 0);
        lte_timer_start(&s->t_rx_hold, rlc_now(s) + s->config.ops.rx_activity_hold_ms);
    }
    return ret;
}
