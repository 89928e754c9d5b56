// RLC receive side: header parsing, window handling, segment storage,
// reordering / reassembly timers and SDU reassembly (TS 36.322 5.1.2.2 and
// 5.1.3.2, TS 38.322 5.2.2.2 and 5.2.3.2).
#include "rlc_internal.h"

#include <string.h>

namespace
{

// A received data PDU, parsed.
struct RxPdu {
    // Unset for an NR UM PDU that carries a whole SDU: that header has no SN, and rlc_rx_data
    // delivers the PDU without looking at this field.
    uint32_t sn;
    // Offset of data[0] within the full PDU of this SN, 0 when the PDU is not a segment.
    int so;
    // True when data ends where the full PDU of this SN ends; this is how the total length of a
    // segmented SN becomes known.
    bool last;
    bool poll;
    // Points into the buffer given to rlc_rx_data and is not owned; make_piece copies the bytes
    // that have to outlive the call.
    const uint8_t *data;
    int data_len;
    uint32_t *bounds; // LTE: SDU boundaries in data
    int nb_bounds;
};

} // namespace

static void
trigger_status(RlcEntity *s)
{
    s->status_triggered = true;
}

static void
rx_nomem(RlcEntity *s)
{
    s->rx_nomem_drops++;
    rlc_log(s, LOG_LEVEL_WARN, "RLC PDU dropped: out of memory\n");
}

// A poll kept on an SN record answers once: a status report is triggered and
// the poll forgotten.
static void
take_poll(RlcEntity *s, RlcRxRec *rec)
{
    if (rec->poll) {
        trigger_status(s);
        rec->poll = 0;
    }
}

// (Re)starts the reassembly timer (t-Reordering in LTE) from the highest SN
// received so far.
static void
reassembly_timer_start(RlcEntity *s)
{
    lte_timer_start(&s->t_reassembly, rlc_now(s) + s->config.t_reassembly);
    // The trigger is a snapshot. rx_highest can move on while the timer runs, but expiry gives up
    // waiting only for what was outstanding at this moment.
    s->rx_trigger = s->rx_highest;
}

// ---- segment storage ----

static RlcRxSeg *
make_piece(RlcEntity *s, const RxPdu *p, int lo, int hi)
{
    int nb = 0;
    for (int i = 0; i < p->nb_bounds; i++) {
        // Boundaries count from the start of data, while lo and hi count from the start of the
        // full PDU, hence the shift by so.
        const int b = p->so + (int)p->bounds[i];
        // Both ends are inclusive, so a boundary exactly at a cut goes to the pieces on both
        // sides. The left piece then knows its SDU is finished, and the right one knows a new SDU
        // starts at its byte 0.
        nb += b >= lo && b <= hi;
    }
    // One block holds the header, then the boundaries, then the bytes, so a piece is a single
    // allocation. The boundaries come before the bytes to keep the uint32_t array aligned.
    const size_t size = sizeof(RlcRxSeg) + sizeof(uint32_t) * (size_t)nb + (size_t)(hi - lo);
    RlcRxSeg *seg = static_cast<RlcRxSeg *>(rlc_rx_alloc(s, size));
    if (!seg)
        return nullptr;
    seg->next = nullptr;
    seg->bounds = reinterpret_cast<uint32_t *>(seg + 1);
    seg->data = reinterpret_cast<uint8_t *>(seg->bounds + nb);
    seg->seg_start = lo;
    seg->data_len = hi - lo;
    // A piece cut short of the PDU's end must not carry the end mark, or the record would look
    // complete too early.
    seg->last = p->last && hi == p->so + p->data_len;
    seg->nb_bounds = 0;
    for (int i = 0; i < p->nb_bounds; i++) {
        const int b = p->so + (int)p->bounds[i];
        // Rebased to the piece. With so 100, 50 bytes, boundaries 0, 20 and 50, and a piece from
        // 120 to 150, the absolute values are 100, 120 and 150; the first is skipped and the
        // others are stored as 0 and 30.
        if (b >= lo && b <= hi)
            seg->bounds[seg->nb_bounds++] = (uint32_t)(b - lo);
    }
    memcpy(seg->data, p->data + (lo - p->so), (size_t)(hi - lo));
    return seg;
}

// Recomputes both flags by walking the ordered segments from offset 0. no_gap can hold while the
// end is still unknown; fully_received also needs the final segment to be marked last. Must run
// after each change to the segment list.
static void
rec_update(RlcRxRec *rec)
{
    int end = 0;
    bool contiguous = true;
    const RlcRxSeg *last = nullptr;
    for (const RlcRxSeg *seg = rec->segs; seg; seg = seg->next) {
        if (seg->seg_start != end)
            contiguous = false;
        end = seg->seg_start + seg->data_len;
        last = seg;
    }
    rec->no_gap = contiguous;
    rec->fully_received = contiguous && last && last->last;
}

// extract_sub_segment: stores the bytes of p not yet received.
// Returns 1 when something was stored, 0 when nothing was new, -1 without memory.
static int
extract_sub_segment(RlcEntity *s, const RxPdu *p)
{
    RlcRxRec *rec = rlc_rx_rec(s, p->sn);
    const int p_end = p->so + p->data_len;
    if (!rec) {
        // In NR the record is freed once its SDU is delivered, so a repeated PDU finds none here.
        // The delivered ranges are what identifies it as a duplicate.
        if (s->config.rat == RLC_RAT_NR && rlc_rx_in_range(s, p->sn, nullptr))
            return 0;
        rec = static_cast<RlcRxRec *>(rlc_rx_alloc(s, sizeof(RlcRxRec)));
        if (!rec)
            return -1;
        memset(rec, 0, sizeof(*rec));
        rec->sn = p->sn;
        rec->segs = make_piece(s, p, p->so, p_end);
        // The record enters the table only with its first piece in place, so an SN never appears
        // with an empty segment list because memory ran out.
        if (!rec->segs || !rlc_rx_rec_set(s, p->sn, rec)) {
            rlc_rx_rec_free(rec);
            return -1;
        }
        rec->poll = p->poll;
        rec->fully_received = p->so == 0 && p->last;
        rec->no_gap = p->so == 0;
        return 1;
    }
    // A complete record takes nothing more, and a poll in the repeated PDU is left for the caller
    // to answer.
    if (rec->fully_received)
        return 0;
    // nothing is stored beyond the end of a segment marked last
    int limit = 0x7fffffff;
    for (const RlcRxSeg *seg = rec->segs; seg; seg = seg->next)
        if (seg->last)
            limit = seg->seg_start + seg->data_len;
    // Walks the gaps between stored segments and fills each one from p where they overlap. With
    // 0-10 and 20-30 stored and p covering 5-25, the gap before 0 gives nothing, the gap 10-20 is
    // copied, and the walk stops at 30 because that is past 25.
    int inserted = 0, prev_end = 0;
    RlcRxSeg **link = &rec->segs;
    for (;;) {
        // The gap ends at the next stored segment or, after the final one, at the known end of the
        // PDU.
        const int gap_end = *link ? (*link)->seg_start : limit;
        const int lo = prev_end > p->so ? prev_end : p->so;
        const int hi = gap_end < p_end ? gap_end : p_end;
        if (lo < hi) {
            RlcRxSeg *piece = make_piece(s, p, lo, hi);
            if (!piece) {
                // Pieces inserted before the failure stay in the list, so the flags must be
                // brought up to date even on this path.
                rec_update(rec);
                return -1;
            }
            TVK_ASSERT(lo >= piece->seg_start && hi <= piece->seg_start + piece->data_len);
            piece->next = *link;
            *link = piece;
            // Steps over the new piece so that link points at the segment that followed the gap,
            // or at the null end of the list.
            link = &piece->next;
            inserted = 1;
        }
        if (!*link)
            break;
        prev_end = (*link)->seg_start + (*link)->data_len;
        link = &(*link)->next;
        if (prev_end >= p_end)
            break;
    }
    rec_update(rec);
    // A poll is kept only with new bytes. For a pure duplicate, am_rx_place answers the poll
    // itself.
    if (inserted)
        rec->poll |= p->poll;
    return inserted;
}

// ---- delivery ----

static void
deliver(RlcEntity *s, const uint8_t *data, int len, int flags)
{
    if (len <= 0)
        return;
    if (len > s->config.max_sdu_size) {
        rlc_log(s, LOG_LEVEL_WARN, "SDU too long\n");
        return;
    }
    s->config.ops.deliver_sdu(s->config.opaque, data, len, flags);
}

// Adds bytes to the partial SDU in rbuf. An SDU that would exceed max_sdu_size is abandoned by
// clearing sdu_in_progress, so later parts are ignored and callers must test the flag again before
// delivering.
static void
sdu_append(RlcEntity *s, const uint8_t *data, int len)
{
    if (!s->sdu_in_progress || len <= 0)
        return;
    if (s->rbuf_len + len > s->config.max_sdu_size) {
        rlc_log(s, LOG_LEVEL_WARN, "SDU too long\n");
        s->sdu_in_progress = false;
        return;
    }
    memcpy(s->rbuf + s->rbuf_len, data, (size_t)len);
    s->rbuf_len += len;
}

// reassemble_segments: LTE SDUs of one record, segments in SO order.
static void
reassemble_segments(RlcEntity *s, RlcRxRec *pdu, int inline_flag, bool is_reestablishment)
{
    TVK_ASSERT(pdu->fully_received || is_reestablishment);
    const int flags = (inline_flag ? RLC_DELIVER_INLINE : 0) |
                      (is_reestablishment ? RLC_DELIVER_REEST : 0);
    for (RlcRxSeg *seg = pdu->segs; seg; seg = seg->next) {
        // The partial SDU in rbuf may continue only with the byte right after the previous
        // segment. A missing SN or a hole inside one makes this false, and the partial SDU is
        // dropped rather than joined across lost bytes.
        const bool expected =
                s->sdu_in_progress && s->exp_sn == pdu->sn && s->exp_so == seg->seg_start;
        // Without a boundary the whole segment lies inside one SDU that neither starts nor ends
        // here.
        if (seg->nb_bounds == 0) {
            if (expected)
                sdu_append(s, seg->data, seg->data_len);
            else
                s->sdu_in_progress = false;
        } else {
            // With 100 bytes and boundaries 30 and 70, bytes 0-30 finish the SDU in rbuf, 30-70
            // are a whole SDU delivered straight from the segment, and 70-100 start a new one in
            // rbuf. With a further boundary at 100, the bytes 70-100 would also be delivered
            // directly.
            const int b0 = (int)seg->bounds[0];
            if (b0 > 0) {
                if (expected) {
                    sdu_append(s, seg->data, b0);
                    // sdu_append may just have given up on an oversized SDU.
                    if (s->sdu_in_progress)
                        deliver(s, s->rbuf, s->rbuf_len, flags);
                }
            }
            s->sdu_in_progress = false;
            for (int i = 0; i + 1 < seg->nb_bounds; i++)
                deliver(s, seg->data + seg->bounds[i], (int)(seg->bounds[i + 1] - seg->bounds[i]),
                        flags);
            const int lastb = (int)seg->bounds[seg->nb_bounds - 1];
            // Equal when the segment ends exactly at an SDU end; then nothing is carried over to
            // the next segment.
            if (lastb < seg->data_len) {
                s->sdu_in_progress = true;
                s->rbuf_len = 0;
                sdu_append(s, seg->data + lastb, seg->data_len - lastb);
            }
        }
        // Records where the next byte in sequence must come from: offset 0 of the following SN, or
        // the offset right after this segment in the same SN.
        if (seg->last) {
            s->exp_sn = (pdu->sn + 1) & s->rx_mask;
            s->exp_so = 0;
        } else {
            s->exp_sn = pdu->sn;
            s->exp_so = seg->seg_start + seg->data_len;
        }
    }
}

// Moves a record from the receive table to the delivery list.
static void
deliver_rec(RlcEntity *s, uint32_t sn)
{
    RlcRxRec *rec = rlc_rx_rec(s, sn);
    if (!rec)
        return;
    // From here the delivery list owns the record. Its table slot is free at once, so the window
    // can move on before the SDUs are handed up.
    rlc_rx_rec_clear(s, sn);
    list_add_tail(&rec->link, &s->deliver_list);
}

// Empties the delivery list in the caller's context, oldest record first, and calls batch_end once
// at the end if at least one record was taken.
void
rlc_deliver_flush_inline(RlcEntity *s)
{
    bool any = false;
    while (!list_empty(&s->deliver_list)) {
        RlcRxRec *rec = list_first_entry(&s->deliver_list, RlcRxRec, link);
        list_del(&rec->link);
        // A record with holes is passed as a re-establishment one, which is what the assertion in
        // reassemble_segments requires of it.
        reassemble_segments(s, rec, 1, !rec->fully_received);
        rlc_rx_rec_free(rec);
        any = true;
    }
    if (any && s->config.ops.batch_end)
        s->config.ops.batch_end(s->config.opaque);
}

// Work queue callback that drains the delivery list. It may stop early and ask to be kept, in
// which case the remaining records are handled by a later run in the same order.
static int
deliver_work_run(DeadlineItem *item, LteDeadlineQueue *)
{
    // The cast relies on item being the first member of RlcWork.
    RlcWork *w = reinterpret_cast<RlcWork *>(item);
    RlcEntity *s = w->s;
    if (!s)
        return DEADLINE_RUN_DONE; // detached by rlc_end
    while (!list_empty(&s->deliver_list)) {
        RlcRxRec *rec = list_first_entry(&s->deliver_list, RlcRxRec, link);
        list_del(&rec->link);
        reassemble_segments(s, rec, 0, false);
        rlc_rx_rec_free(rec);
        // Tested after each record, so a run makes progress by at least one record before it
        // yields to other work.
        if (lte_deadline_queue_wake_raised(s->config.work_queue))
            break;
    }
    if (s->config.ops.batch_end)
        s->config.ops.batch_end(s->config.opaque);
    if (!list_empty(&s->deliver_list))
        return DEADLINE_RUN_KEEP;
    // Cleared before the item is given up, so the next rlc_deliver_schedule creates a new one
    // instead of relying on an item that has finished.
    s->deliver_work = nullptr;
    return DEADLINE_RUN_DONE;
}

// Hands the delivery list to the work queue or, without a queue or without memory for the work
// item, delivers at once.
void
rlc_deliver_schedule(RlcEntity *s)
{
    if (list_empty(&s->deliver_list))
        return;
    if (s->config.work_queue) {
        // The queued item reads the list when it runs, so records added since are picked up by it.
        // Delivering inline here would serve no purpose while it is pending.
        if (s->deliver_work)
            return;
        RlcWork *w = tvk_new<RlcWork>();
        if (w) {
            w->s = s;
            w->item.deadline = DEADLINE_NONE;
            w->item.run = deliver_work_run;
            w->item.free = lte_deadline_free_item;
            s->deliver_work = w;
            lte_deadline_queue_push_nolock(s->config.work_queue, &w->item);
            return;
        }
    }
    rlc_deliver_flush_inline(s);
}

// ---- NR delivered ranges ----

bool
rlc_rx_in_range(const RlcEntity *s, uint32_t sn, RlcSnRange **range)
{
    // SNs wrap, so they are compared as distances from a base at or below the live ones. With
    // 12-bit SNs, base 4090 and a range from 4094 up to but not including 2, SN 0 has distance 6,
    // the range starts at 4 and is 4 long, and 6 < 8 finds it.
    const uint32_t base = s->config.mode == RLC_AM ? s->rx_next : s->um_lower;
    const uint32_t p = rlc_rx_pos(s, sn, base);
    // ranges are ordered; new SNs are mostly near the top: search from there
    for (ListHead *el = s->range_list.prev; el != &s->range_list; el = el->prev) {
        RlcSnRange *rg = list_entry(el, RlcSnRange, link);
        const uint32_t a = rlc_rx_pos(s, rg->first_sn, base);
        if (a > p)
            continue;
        if (p < a + rlc_rx_pos(s, rg->end_sn, rg->first_sn)) {
            if (range)
                *range = rg;
            return true;
        }
        // Ranges are ordered and do not overlap, so the first one starting at or below sn is the
        // only one that could hold it.
        return false;
    }
    return false;
}

// Adds x to the delivered ranges; returns the range that holds it.
static RlcSnRange *
range_add(RlcEntity *s, uint32_t x, uint8_t poll)
{
    const uint32_t base = s->config.mode == RLC_AM ? s->rx_next : s->um_lower;
    const uint32_t px = rlc_rx_pos(s, x, base);
    const uint32_t x1 = (x + 1) & s->rx_mask;
    // the last range starting at or below x, searching from the highest
    RlcSnRange *prev = nullptr;
    RlcSnRange *rg;
    for (ListHead *el = s->range_list.prev; el != &s->range_list; el = el->prev) {
        rg = list_entry(el, RlcSnRange, link);
        if (rlc_rx_pos(s, rg->first_sn, base) <= px) {
            prev = rg;
            break;
        }
    }
    RlcSnRange *next = prev ? (prev->link.next != &s->range_list
                                       ? list_entry(prev->link.next, RlcSnRange, link)
                                       : nullptr)
                            : (list_empty(&s->range_list)
                                       ? nullptr
                                       : list_first_entry(&s->range_list, RlcSnRange, link));
    // x extends the range below it and may close the hole to the one above. With ranges 3-5 and
    // 6-8, ends excluded, adding 5 makes the first 3-6; its end then meets the second, and the
    // result is 3-8 with the polls of both.
    if (prev && prev->end_sn == x) {
        prev->end_sn = x1;
        prev->poll |= poll;
        if (next && next->first_sn == x1) {
            prev->end_sn = next->end_sn;
            prev->poll |= next->poll;
            list_del(&next->link);
            tvk_free(next);
        }
        return prev;
    }
    if (next && next->first_sn == x1) {
        next->first_sn = x;
        next->poll |= poll;
        return next;
    }
    // rlc_rx_data fills the spare before an NR PDU with an SN is processed. One PDU completes at
    // most one SN and so needs at most one new range, which means this step cannot fail after the
    // SDU has been delivered.
    RlcSnRange *n = s->spare_range;
    TVK_ASSERT(n);
    s->spare_range = nullptr;
    n->first_sn = x;
    n->end_sn = x1;
    n->poll = poll;
    if (prev)
        list_insert_between(&n->link, &prev->link, prev->link.next);
    else
        list_add(&n->link, &s->range_list);
    return n;
}

// rlc_reassemble_sn_nr: delivers the SDU of a fully received SN.
static RlcSnRange *
reassemble_sn_nr(RlcEntity *s, RlcRxRec *pdu)
{
    TVK_ASSERT(pdu->fully_received);
    int total = 0;
    for (RlcRxSeg *seg = pdu->segs; seg; seg = seg->next)
        total += seg->data_len;
    // Checked before copying, since the segments are joined in rbuf. An oversized SDU is not
    // delivered, but its SN is still recorded below as received.
    if (total > s->config.max_sdu_size) {
        rlc_log(s, LOG_LEVEL_WARN, "SDU too long\n");
    } else if (pdu->segs && !pdu->segs->next) {
        // A single segment already holds the whole SDU and needs no copy.
        s->config.ops.deliver_sdu(s->config.opaque, pdu->segs->data, total, 0);
    } else {
        int n = 0;
        for (RlcRxSeg *seg = pdu->segs; seg; seg = seg->next) {
            memcpy(s->rbuf + n, seg->data, (size_t)seg->data_len);
            n += seg->data_len;
        }
        s->config.ops.deliver_sdu(s->config.opaque, s->rbuf, n, 0);
    }
    const uint32_t x = pdu->sn;
    // The SN and poll are read before the record is freed. The poll lives on in the range until
    // rx_ms or rx_next reaches it. Callers must not touch the record afterwards.
    RlcSnRange *rg = range_add(s, x, pdu->poll);
    rlc_rx_rec_clear(s, x);
    rlc_rx_rec_free(pdu);
    return rg;
}

// Unlinks and frees a range; pointers to it held by the caller become invalid.
static void
range_drop(RlcSnRange *rg)
{
    list_del(&rg->link);
    tvk_free(rg);
}

// ---- header parsing ----

static bool
parse_lte(RlcEntity *s, const uint8_t *d, int len, RxPdu *p, uint32_t *bounds_buf, int *nb_li)
{
    // Runs twice for each PDU: with a null bounds_buf it checks the header and counts length
    // indicators, then it fills a buffer of the right size. Both passes must take the same path
    // through the header.
    const int sn_bits = s->config.rx_sn_bits;
    int fi, e, pos;
    bool rf = false;
    p->poll = false;
    p->so = 0;
    // An unsegmented PDU is complete by itself; the segment header in AM overrides this and so.
    p->last = true;
    if (s->config.mode == RLC_UM) {
        if (sn_bits == 5) {
            fi = d[0] >> 6;
            e = (d[0] >> 5) & 1;
            p->sn = d[0] & 0x1f;
            pos = 1;
        } else {
            fi = (d[0] >> 3) & 3;
            e = (d[0] >> 2) & 1;
            p->sn = (uint32_t)(d[0] & 3) << 8 | d[1];
            pos = 2;
        }
    } else {
        rf = (d[0] >> 6) & 1;
        p->poll = (d[0] >> 5) & 1;
        fi = (d[0] >> 3) & 3;
        e = (d[0] >> 2) & 1;
        if (sn_bits == 10) {
            p->sn = (uint32_t)(d[0] & 3) << 8 | d[1];
            pos = 2;
            if (rf) {
                if (len < pos + 2)
                    return false;
                // Here the end flag shares a word with a 15-bit offset: bytes 0x81 0x02 give last
                // set and so 258. With the longer SN the flag sits in the first byte and the
                // offset has all 16 bits.
                p->last = d[2] >> 7;
                p->so = (d[2] & 0x7f) << 8 | d[3];
                pos = 4;
            }
        } else {
            p->sn = (uint32_t)d[1] << 8 | d[2];
            pos = 3;
            if (rf) {
                if (len < pos + 2)
                    return false;
                p->last = (d[0] >> 1) & 1;
                p->so = d[3] << 8 | d[4];
                pos = 5;
            }
        }
    }
    // length indicators
    const bool li15 = s->config.rx_li_bits == 15;
    RlcBitReader r = {d + pos, (len - pos) * 8, 0, false};
    int n = 0;
    uint32_t sum = 0;
    uint32_t last_b = 0;
    auto add_bound = [&](uint32_t b) {
        // Equal neighbours are merged, so no empty SDU arises, for example when the length
        // indicators add up to the whole data and the closing boundary repeats the last one.
        if (n > 0 && last_b == b)
            return;
        if (bounds_buf)
            bounds_buf[n] = b;
        n++;
        last_b = b;
    };
    // This bit set means the data starts in the middle of an SDU, so offset 0 is not a boundary.
    // The low bit says the same about the end of the data.
    if (!(fi & 2))
        add_bound(0);
    int nli = 0;
    while (e) {
        e = (int)rlc_get_bits(&r, 1);
        const uint32_t li = rlc_get_bits(&r, li15 ? 15 : 11);
        if (r.overrun)
            return false;
        // Boundaries are running sums. Indicators 30 and 40 with 100 data bytes and both FI bits
        // clear give 0, 30, 70 and 100, which is three SDUs.
        sum += li;
        nli++;
        add_bound(sum);
    }
    // Rounds up to whole bytes: one 11-bit indicator with its extension bit takes 12 bits and so 2
    // bytes, two take 24 bits and exactly 3.
    pos += (r.pos + 7) / 8;
    p->data = d + pos;
    p->data_len = len - pos;
    if (p->data_len <= 0 || sum > (uint32_t)p->data_len)
        return false;
    if (!(fi & 1))
        add_bound((uint32_t)p->data_len);
    p->bounds = bounds_buf;
    p->nb_bounds = n;
    *nb_li = nli;
    return true;
}

static bool
parse_nr(RlcEntity *s, const uint8_t *d, int len, RxPdu *p, int *si_out)
{
    const int sn_bits = s->config.rx_sn_bits;
    int si, pos;
    p->poll = false;
    p->bounds = nullptr;
    p->nb_bounds = 0;
    if (s->config.mode == RLC_UM) {
        si = d[0] >> 6;
        // A whole SDU in UM carries no SN and skips the window; rlc_rx_data delivers it directly.
        if (si == 0) {
            *si_out = 0;
            p->data = d + 1;
            p->data_len = len - 1;
            return p->data_len > 0;
        }
        if (sn_bits == 6) {
            p->sn = d[0] & 0x3f;
            pos = 1;
        } else {
            if (len < 2)
                return false;
            p->sn = (uint32_t)(d[0] & 0xf) << 8 | d[1];
            pos = 2;
        }
    } else {
        p->poll = (d[0] >> 6) & 1;
        si = (d[0] >> 4) & 3;
        if (sn_bits == 12) {
            p->sn = (uint32_t)(d[0] & 0xf) << 8 | d[1];
            pos = 2;
        } else {
            p->sn = (uint32_t)(d[0] & 3) << 16 | (uint32_t)d[1] << 8 | d[2];
            pos = 3;
        }
    }
    *si_out = si;
    p->so = 0;
    // 1 marks a first segment, whose offset is 0 and is not sent; 2 (last) and 3 (middle) carry a
    // 16-bit offset.
    if (si >= 2) {
        if (len < pos + 2)
            return false;
        p->so = d[pos] << 8 | d[pos + 1];
        pos += 2;
    }
    p->last = si == 0 || si == 2;
    p->data = d + pos;
    p->data_len = len - pos;
    return p->data_len > 0;
}

// ---- LTE UM (36.322 5.1.2.2) ----

static void
lte_um_timer_check(RlcEntity *s)
{
    const uint32_t lo = s->um_lower;
    // The timer stops once rx_next has reached the trigger or the trigger has left the window. The
    // test is > and not >= because the trigger is one past a received SN and may sit exactly on
    // the upper edge.
    if (lte_timer_is_active(&s->t_reassembly) &&
        (rlc_rx_pos(s, s->rx_trigger, lo) <= rlc_rx_pos(s, s->rx_next, lo) ||
         rlc_rx_pos(s, s->rx_trigger, lo) > s->rx_win))
        lte_timer_stop(&s->t_reassembly);
    if (!lte_timer_is_active(&s->t_reassembly) &&
        rlc_rx_pos(s, s->rx_highest, lo) > rlc_rx_pos(s, s->rx_next, lo))
        reassembly_timer_start(s);
}

// Takes one LTE UM PDU. UM has no segments here, so a stored record is always complete. A new SN
// beyond the window pulls the window up and pushes out what falls below it; then the run starting
// at rx_next is delivered.
static int
rx_lte_um(RlcEntity *s, RxPdu *p)
{
    const uint32_t x = p->sn;
    const uint32_t lo = s->um_lower;
    const uint32_t px = rlc_rx_pos(s, x, lo), pur = rlc_rx_pos(s, s->rx_next, lo);
    if (px < pur || (px > pur && px < s->rx_win && rlc_rx_rec(s, x)))
        return 0;
    // a record outside the window is replaced
    if (px >= s->rx_win) {
        // With a window of 16 from 0, SN 18 moves the lower edge three steps to 3, which puts 18
        // at position 15, the last one inside. Records that drop out go to the delivery list in SN
        // order, and gaps are skipped.
        while (rlc_rx_pos(s, x, s->um_lower) >= s->rx_win) {
            deliver_rec(s, s->um_lower);
            // rx_next must not fall behind the lower edge, or its position would wrap to a large
            // value.
            if (s->rx_next == s->um_lower)
                s->rx_next = (s->rx_next + 1) & s->rx_mask;
            s->um_lower = (s->um_lower + 1) & s->rx_mask;
            s->rx_highest = (s->rx_highest + 1) & s->rx_mask;
        }
    }
    RlcRxRec *old = rlc_rx_rec(s, x);
    if (old) {
        rlc_rx_rec_clear(s, x);
        rlc_rx_rec_free(old);
    }
    int r = extract_sub_segment(s, p);
    if (r < 0) {
        // The window move may already have queued records, so they are delivered and the timer is
        // checked even though this PDU is lost.
        rlc_deliver_schedule(s);
        rx_nomem(s);
        lte_um_timer_check(s);
        return 0;
    }
    RlcRxRec *rec;
    while ((rec = rlc_rx_rec(s, s->rx_next)) && rec->fully_received) {
        deliver_rec(s, s->rx_next);
        s->rx_next = (s->rx_next + 1) & s->rx_mask;
    }
    rlc_deliver_schedule(s);
    lte_um_timer_check(s);
    return 1;
}

static void
lte_um_reordering_expiry(RlcEntity *s)
{
    const uint32_t lo = s->um_lower;
    uint32_t x = s->rx_trigger;
    // Finds the first SN without a record at or above the trigger. With rx_next 5, trigger 9,
    // records 6, 8, 9 and 11 and rx_highest 12, x becomes 10; 6, 8 and 9 are delivered, 5 and 7
    // are given up, and the timer restarts for 10.
    while (rlc_rx_pos(s, x, lo) < rlc_rx_pos(s, s->rx_highest, lo) && rlc_rx_rec(s, x))
        x = (x + 1) & s->rx_mask;
    for (uint32_t sn = s->rx_next; sn != x; sn = (sn + 1) & s->rx_mask)
        deliver_rec(s, sn);
    s->rx_next = x;
    rlc_deliver_schedule(s);
    if (rlc_rx_pos(s, s->rx_highest, lo) > rlc_rx_pos(s, s->rx_next, lo))
        reassembly_timer_start(s);
}

// ---- AM, both RATs ----

// The steps every AM data PDU takes first, the same in LTE and NR (TS 36.322
// 5.1.3.2.2, TS 38.322 5.2.3.2.2): a PDU outside the receive window, one
// that brings no new byte or one that finds no memory is dropped (nullptr; a
// poll in it still triggers a status report, except on no memory); otherwise its bytes are stored, a poll
// below the highest-status SN triggers a report at once, the highest received
// SN moves past it, and its SN record is returned.
static RlcRxRec *
am_rx_place(RlcEntity *s, RxPdu *p)
{
    const uint32_t x = p->sn;
    // Every position below is measured from this one value; rx_next itself is moved later by the
    // callers.
    const uint32_t base = s->rx_next;
    if (rlc_rx_pos(s, x, base) >= s->rx_win) {
        if (p->poll)
            trigger_status(s);
        return nullptr;
    }
    const int r = extract_sub_segment(s, p);
    if (r < 0) {
        rx_nomem(s);
        return nullptr;
    }
    if (r == 0) {
        if (p->poll)
            trigger_status(s);
        return nullptr;
    }
    RlcRxRec *rec = rlc_rx_rec(s, x);
    if (p->poll && rlc_rx_pos(s, x, base) < rlc_rx_pos(s, s->rx_ms, base)) {
        trigger_status(s);
        // Already answered, so it must not trigger a second report when rx_ms or rx_next passes
        // this SN.
        rec->poll = 0;
    }
    // rx_highest is one past the highest SN received, so an SN equal to it is new and also moves
    // it.
    if (rlc_rx_pos(s, x, base) >= rlc_rx_pos(s, s->rx_highest, base))
        s->rx_highest = (x + 1) & s->rx_mask;
    return rec;
}

// ---- LTE AM (36.322 5.1.3.2) ----

static int
rx_lte_am(RlcEntity *s, RxPdu *p)
{
    RlcRxRec *rec = am_rx_place(s, p);
    if (!rec)
        return 0;
    // rx_ms must advance before rx_next: the second loop takes records out of the table, and rx_ms
    // would then stop at an SN that has already been delivered.
    while ((rec = rlc_rx_rec(s, s->rx_ms)) && rec->fully_received) {
        take_poll(s, rec);
        s->rx_ms = (s->rx_ms + 1) & s->rx_mask;
    }
    while ((rec = rlc_rx_rec(s, s->rx_next)) && rec->fully_received) {
        take_poll(s, rec);
        deliver_rec(s, s->rx_next);
        s->rx_next = (s->rx_next + 1) & s->rx_mask;
    }
    rlc_deliver_schedule(s);
    const uint32_t b = s->rx_next;
    if (lte_timer_is_active(&s->t_reassembly) &&
        (s->rx_trigger == b || rlc_rx_pos(s, s->rx_trigger, b) > s->rx_win))
        lte_timer_stop(&s->t_reassembly);
    if (!lte_timer_is_active(&s->t_reassembly) && s->rx_highest != b)
        reassembly_timer_start(s);
    return 1;
}

// Gives up waiting for the SNs below the trigger for status purposes only: rx_ms moves up so that
// they can be reported, while rx_next stays and nothing is delivered out of order.
static void
lte_am_reordering_expiry(RlcEntity *s)
{
    const uint32_t b = s->rx_next;
    if (s->config.status_on_reordering_expiry)
        trigger_status(s);
    // rx_ms is about to jump over these SNs, incomplete ones included, so polls held on them are
    // answered now.
    for (uint32_t sn = s->rx_ms; rlc_rx_pos(s, sn, b) < rlc_rx_pos(s, s->rx_trigger, b);
         sn = (sn + 1) & s->rx_mask) {
        RlcRxRec *rec = rlc_rx_rec(s, sn);
        if (rec)
            take_poll(s, rec);
    }
    uint32_t x = s->rx_trigger;
    RlcRxRec *rec;
    while ((rec = rlc_rx_rec(s, x)) && rec->fully_received) {
        take_poll(s, rec);
        x = (x + 1) & s->rx_mask;
    }
    s->rx_ms = x;
    if (rlc_rx_pos(s, s->rx_highest, b) > rlc_rx_pos(s, s->rx_ms, b))
        reassembly_timer_start(s);
    rlc_notify(s);
}

// ---- NR AM (38.322 5.2.3.2) ----

static bool
has_gap(const RlcEntity *s, uint32_t sn)
{
    const RlcRxRec *rec = rlc_rx_rec(s, sn);
    return !rec || !rec->no_gap;
}

// Tells whether something is outstanding from ref upwards. With ref 7 and rx_highest 8, only SN 7
// is in question: bytes 0-100 alone start no timer, bytes 100-200 alone do. With rx_highest 9 or
// more, a later SN has been seen and the timer is due.
static bool
nr_am_start_cond(RlcEntity *s, uint32_t ref)
{
    const uint32_t d = rlc_rx_pos(s, s->rx_highest, ref);
    return (d > 1 && d <= s->rx_win) || (d == 1 && has_gap(s, ref));
}

// Takes one NR AM PDU. Unlike LTE, an SDU goes up as soon as its SN is complete, in any order, and
// a delivered range replaces the record.
static int
rx_nr_am(RlcEntity *s, RxPdu *p)
{
    RlcRxRec *rec = am_rx_place(s, p);
    if (!rec)
        return 0;
    const uint32_t x = p->sn;
    if (rec->fully_received) {
        RlcSnRange *rg = reassemble_sn_nr(s, rec);
        if (x == s->rx_ms) {
            // The range may reach past x, so rx_ms skips the SNs above it that were delivered
            // earlier. This must come before range_drop below, which can free the same range.
            s->rx_ms = rg->end_sn;
            if (rg->poll) {
                trigger_status(s);
                rg->poll = 0;
            }
        }
        if (x == s->rx_next) {
            RlcSnRange *first_range = list_first_entry(&s->range_list, RlcSnRange, link);
            TVK_ASSERT(first_range->first_sn == s->rx_next);
            s->rx_next = first_range->end_sn;
            if (first_range->poll)
                trigger_status(s);
            // SNs below rx_next are rejected by the window test, so the range is no longer needed
            // to recognise duplicates.
            range_drop(first_range);
        }
    }
    const uint32_t b = s->rx_next;
    if (lte_timer_is_active(&s->t_reassembly)) {
        const uint32_t t = rlc_rx_pos(s, s->rx_trigger, b);
        if (t == 0 || (t == 1 && !has_gap(s, b)) || t > s->rx_win)
            lte_timer_stop(&s->t_reassembly);
    }
    if (!lte_timer_is_active(&s->t_reassembly) && nr_am_start_cond(s, b))
        reassembly_timer_start(s);
    return 1;
}

static void
nr_am_reassembly_expiry(RlcEntity *s)
{
    trigger_status(s);
    const uint32_t b = s->rx_next;
    uint32_t x = s->rx_trigger;
    RlcSnRange *rg;
    // Climbs to the first SN at or above the trigger that is not complete, jumping over whole
    // delivered ranges at a time.
    for (;;) {
        if (rlc_rx_in_range(s, x, &rg)) {
            x = rg->end_sn;
            continue;
        }
        RlcRxRec *rec = rlc_rx_rec(s, x);
        if (!rec || !rec->fully_received)
            break;
        x = (x + 1) & s->rx_mask;
    }
    // rx_ms only moves forward here; the timer condition is then measured from it, not from
    // rx_next, since the SNs below have been waited for.
    if (rlc_rx_pos(s, x, b) > rlc_rx_pos(s, s->rx_ms, b))
        s->rx_ms = x;
    if (nr_am_start_cond(s, s->rx_ms))
        reassembly_timer_start(s);
    rlc_notify(s);
}

// ---- NR UM (38.322 5.2.2.2) ----

// Frees stored SNs and delivered ranges below sn (positions from base).
static void
nr_um_discard_below(RlcEntity *s, uint32_t from, uint32_t sn)
{
    const uint32_t n = rlc_rx_pos(s, sn, from);
    // The scan is capped at one window length, however far sn has jumped.
    const uint32_t lim = n < s->rx_win ? n : s->rx_win;
    for (uint32_t i = 0; i < lim; i++) {
        const uint32_t y = (from + i) & s->rx_mask;
        RlcRxRec *rec = rlc_rx_rec(s, y);
        if (rec) {
            rlc_rx_rec_clear(s, y);
            rlc_rx_rec_free(rec);
        }
    }
    RlcSnRange *rg, *rg1;
    list_for_each_entry_safe(rg, rg1, &s->range_list, link)
    {
        const uint32_t a = rlc_rx_pos(s, rg->first_sn, from);
        const uint32_t len = rlc_rx_pos(s, rg->end_sn, rg->first_sn);
        if (a >= n)
            break;
        // With from 10 and sn 15, the range 12-14 is freed, 14-18 is cut to 15-18, and a range
        // starting at 20 ends the loop because the list is ordered.
        if (a + len <= n)
            range_drop(rg);
        else
            rg->first_sn = sn;
    }
}

// First SN at or above sn that is not reassembled; drops the ranges it passes.
static uint32_t
nr_um_first_missing(RlcEntity *s, uint32_t sn)
{
    while (!list_empty(&s->range_list)) {
        RlcSnRange *rg = list_first_entry(&s->range_list, RlcSnRange, link);
        if (rg->first_sn != sn)
            break;
        sn = rg->end_sn;
        range_drop(rg);
    }
    return sn;
}

// Callers pass running_checks false on expiry, where only the decision to start again matters. A
// single outstanding SN counts only if it has a gap, as in the AM case.
static void
nr_um_timer_check(RlcEntity *s, bool running_checks)
{
    const uint32_t lo = s->um_lower;
    const uint32_t pr = rlc_rx_pos(s, s->rx_next, lo), ph = rlc_rx_pos(s, s->rx_highest, lo);
    if (running_checks && lte_timer_is_active(&s->t_reassembly)) {
        const uint32_t pt = rlc_rx_pos(s, s->rx_trigger, lo);
        if (pt <= pr || pt > s->rx_win || (ph == pr + 1 && !has_gap(s, s->rx_next)))
            lte_timer_stop(&s->t_reassembly);
    }
    if (!lte_timer_is_active(&s->t_reassembly) &&
        (ph > pr + 1 || (ph == pr + 1 && has_gap(s, s->rx_next))))
        reassembly_timer_start(s);
}

static int
rx_nr_um(RlcEntity *s, RxPdu *p)
{
    const uint32_t x = p->sn;
    const uint32_t lo = s->um_lower;
    if (rlc_rx_pos(s, x, lo) < rlc_rx_pos(s, s->rx_next, lo))
        return 0;
    // After a move rx_highest equals um_lower plus rx_win, so a new highest SN normally arrives
    // through this branch.
    if (rlc_rx_pos(s, x, lo) >= s->rx_win) {
        // the window moves so that x lies inside it
        const uint32_t new_lower = (x + 1 - s->rx_win) & s->rx_mask;
        // Compared from the old lower edge, so it has to be worked out before um_lower changes.
        const bool passed = rlc_rx_pos(s, s->rx_next, lo) < rlc_rx_pos(s, new_lower, lo);
        nr_um_discard_below(s, lo, new_lower);
        s->rx_highest = (x + 1) & s->rx_mask;
        s->um_lower = new_lower;
        // SNs from the new edge on may already have been delivered, so rx_next continues at the
        // first one that has not.
        if (passed)
            s->rx_next = nr_um_first_missing(s, new_lower);
    }
    const int r = extract_sub_segment(s, p);
    if (r < 0) {
        rx_nomem(s);
        return 0;
    }
    if (r == 0)
        return 0;
    RlcRxRec *rec = rlc_rx_rec(s, x);
    if (rec->fully_received) {
        reassemble_sn_nr(s, rec);
        if (x == s->rx_next) {
            RlcSnRange *first_range = list_first_entry(&s->range_list, RlcSnRange, link);
            TVK_ASSERT(first_range->first_sn == s->rx_next);
            // Passing the ranges also frees them; repeats of those SNs are now caught by the test
            // against rx_next at the top.
            s->rx_next = nr_um_first_missing(s, s->rx_next);
        }
    }
    nr_um_timer_check(s, true);
    return 1;
}

// Skips the SNs below the trigger for good. Complete ones were delivered on arrival, so only
// partial records and old ranges are left to free, and rx_next moves to the first undelivered SN
// from the trigger on.
static void
nr_um_reassembly_expiry(RlcEntity *s)
{
    const uint32_t old = s->rx_next;
    uint32_t x = s->rx_trigger;
    RlcSnRange *rg;
    while (rlc_rx_in_range(s, x, &rg))
        x = rg->end_sn;
    nr_um_discard_below(s, old, x);
    s->rx_next = x;
    nr_um_timer_check(s, false);
}

// ---- entry points ----

void
rlc_reassembly_timer_cb(void *opaque, Timer *)
{
    RlcEntity *s = static_cast<RlcEntity *>(opaque);
    if (s->config.rat == RLC_RAT_LTE) {
        if (s->config.mode == RLC_UM)
            lte_um_reordering_expiry(s);
        else
            lte_am_reordering_expiry(s);
    } else if (s->config.mode == RLC_UM) {
        nr_um_reassembly_expiry(s);
    } else {
        nr_am_reassembly_expiry(s);
    }
}

// Entry point for one received data PDU. Returns 1 when it brought new data that was stored or
// delivered, and 0 when it was dropped as malformed, repeated, outside the window or for lack of
// memory.
int
rlc_rx_data(RlcEntity *s, const uint8_t *data, int len)
{
    RxPdu p = {};
    if (s->config.rat == RLC_RAT_LTE) {
        // boundaries: at most one per LI plus the two ends
        int nli = 0;
        if (!parse_lte(s, data, len, &p, nullptr, &nli)) {
            // first pass without storage only counts; a failure is a bad header
            rlc_log(s, LOG_LEVEL_WARN, "premature EOB\n");
            return 0;
        }
        uint32_t small[64];
        uint32_t *bounds = small;
        // Up to 62 length indicators fit the stack array together with the two ends.
        if (nli + 2 > 64) {
            bounds = static_cast<uint32_t *>(rlc_rx_alloc(s, sizeof(uint32_t) * (size_t)(nli + 2)));
            if (!bounds) {
                rx_nomem(s);
                return 0;
            }
        }
        parse_lte(s, data, len, &p, bounds, &nli);
        const int ret = s->config.mode == RLC_UM ? rx_lte_um(s, &p) : rx_lte_am(s, &p);
        // Stored pieces hold their own copies of the boundaries, so the buffer can go as soon as
        // the PDU is processed.
        if (bounds != small)
            tvk_free(bounds);
        return ret;
    }
    int si;
    if (!parse_nr(s, data, len, &p, &si)) {
        rlc_log(s, LOG_LEVEL_WARN, "premature EOB\n");
        return 0;
    }
    if (s->config.mode == RLC_UM && si == 0) {
        deliver(s, p.data, p.data_len, 0);
        return 1;
    }
    // Done before the PDU changes state, so running out of memory here drops it cleanly. A spare
    // that was not used stays for the next PDU.
    if (!s->spare_range) {
        s->spare_range = static_cast<RlcSnRange *>(rlc_rx_alloc(s, sizeof(RlcSnRange)));
        if (!s->spare_range) {
            rx_nomem(s);
            return 0;
        }
    }
    return s->config.mode == RLC_UM ? rx_nr_um(s, &p) : rx_nr_am(s, &p);
}

void
rlc_reestablish(RlcEntity *s)
{
    if (s->config.rat != RLC_RAT_LTE || s->config.rx_sn_bits == 0)
        return;
    // Records already queued come before those still in the table and must go up first. A work
    // item still pending will find the list empty and finish.
    rlc_deliver_flush_inline(s);
    // In AM the whole window is scanned. The sum may pass the SN limit, which is why the loop
    // masks it.
    const uint32_t end = s->config.mode == RLC_UM ? s->rx_highest : (s->rx_next + s->rx_win);
    for (uint32_t sn = s->rx_next; sn != (end & s->rx_mask); sn = (sn + 1) & s->rx_mask) {
        RlcRxRec *rec = rlc_rx_rec(s, sn);
        if (!rec)
            continue;
        rlc_rx_rec_clear(s, sn);
        // Incomplete records are allowed here: whole SDUs between boundaries are still delivered,
        // and an SDU cut by a hole is dropped.
        reassemble_segments(s, rec, 1, true);
        rlc_rx_rec_free(rec);
    }
    // A partial SDU must not be joined with data received after re-establishment.
    s->sdu_in_progress = false;
    if (s->config.ops.batch_end)
        s->config.ops.batch_end(s->config.opaque);
}
