// RLC acknowledged mode: STATUS PDUs (TS 36.322 6.2.1.6, TS 38.322 6.2.2.5),
// their reception (36.322 5.2.2.2, 38.322 5.3.4), polling and retransmission.
#include "rlc_internal.h"

#include <string.h>

// ---- timers ----

void
rlc_status_prohibit_cb(void *opaque, Timer *)
{
    rlc_notify(static_cast<RlcEntity *>(opaque));
}

void
rlc_poll_retransmit_cb(void *opaque, Timer *)
{
    RlcEntity *s = static_cast<RlcEntity *>(opaque);
    // The flag is only noted here; rlc_get_pdu_am resends when the MAC next asks, and
    // rlc_poll_decision or an answering STATUS clears it.
    s->poll_expired = true;
    rlc_notify(s);
}

// Estimates by case instead of building the PDU, so a STATUS with several gaps can differ in
// length. Without gaps the LTE figures are exact: 4 + 10 + 1 bits fit in 2 bytes, 4 + 16 + 1 bits
// in 3.
int
rlc_status_size(RlcEntity *s)
{
    const bool nothing = s->rx_next == s->rx_ms;
    if (s->config.rat == RLC_RAT_NR)
        return nothing ? 3 : 5;
    if (!nothing)
        return 8;
    return s->config.rx_sn_bits == 10 ? 2 : 3;
}

// ---- receive-state helpers for STATUS building ----

// Missing byte ranges of a partly received SN; an end of RLC_SO_END is the
// missing tail. Returns the count written (at most max).
static int
rec_gaps(const RlcRxRec *rec, uint32_t (*gaps)[2], int max)
{
    // Needs segments in ascending order without overlap. Received bytes 10-19 and 30-39, the
    // latter not the end of the data, give the gaps 0-9, 20-29 and 40 to RLC_SO_END.
    int n = 0;
    int prev_end = 0;
    const RlcRxSeg *last = nullptr;
    for (const RlcRxSeg *seg = rec->segs; seg; seg = seg->next) {
        if (seg->seg_start > prev_end) {
            if (n < max) {
                gaps[n][0] = (uint32_t)prev_end;
                gaps[n][1] = (uint32_t)seg->seg_start - 1;
            }
            // Counts on beyond max although nothing more is stored, so a result above max tells
            // the callers that the list is incomplete.
            n++;
        }
        prev_end = seg->seg_start + seg->data_len;
        last = seg;
    }
    if (!last || !last->last) {
        if (n < max) {
            gaps[n][0] = (uint32_t)prev_end;
            gaps[n][1] = RLC_SO_END;
        }
        n++;
    }
    return n;
}

// Whether only the head of the SN is missing; *first = first received byte.
static bool
head_missing_only(const RlcRxRec *rec, int *first)
{
    const RlcRxSeg *seg = rec->segs;
    if (!seg || seg->seg_start == 0)
        return false;
    // Walks the segments from the first received byte; a hole between two of them or a missing
    // last segment disqualifies the SN.
    int end = seg->seg_start;
    for (; seg; seg = seg->next) {
        if (seg->seg_start != end)
            return false;
        end += seg->data_len;
        if (!seg->next)
            break;
    }
    if (!seg || !seg->last)
        return false;
    *first = rec->segs->seg_start;
    return true;
}

// ---- NR STATUS PDU ----

namespace
{

// Output position of an NR STATUS under construction. The extension bits of an entry are set after
// the fact, when it turns out that something follows, so the writer remembers where they are.
struct NrStatusWriter {
    RlcEntity *s;
    uint8_t *buf;
    int len;
    int max;
    bool sn18;
    int nb;       // NACK_SN bytes
    int last_e1;  // byte index of the previous E1 (-1: header)
    int last_ent; // byte index of the last entry
};

} // namespace

// Appends a NACK_SN and sets E1 in the header or the previous entry to announce it. There is no
// bounds check here or in the two helpers below, so the caller must have made sure of the room.
static void
nrw_entry(NrStatusWriter *w, uint32_t sn)
{
    uint8_t *b = w->buf;
    if (w->last_e1 < 0)
        b[2] |= w->sn18 ? 0x02 : 0x80;
    else
        b[w->last_e1] |= w->sn18 ? 0x20 : 0x08;
    uint8_t *e = b + w->len;
    if (w->sn18) {
        e[0] = (uint8_t)(sn >> 10);
        e[1] = (uint8_t)(sn >> 2);
        e[2] = (uint8_t)((sn & 3) << 6);
        w->last_e1 = w->len + 2;
    } else {
        e[0] = (uint8_t)(sn >> 4);
        e[1] = (uint8_t)((sn & 0xf) << 4);
        w->last_e1 = w->len + 1;
    }
    w->last_ent = w->len;
    w->len += w->nb;
}

// Adds the offset pair to the entry written last and sets its E2. It has to come before nrw_range,
// because parse_nack expects the offsets ahead of the range byte.
static void
nrw_so(NrStatusWriter *w, uint32_t so_start, uint32_t so_end)
{
    w->buf[w->last_e1] |= w->sn18 ? 0x10 : 0x04;
    uint8_t *e = w->buf + w->len;
    e[0] = (uint8_t)(so_start >> 8);
    e[1] = (uint8_t)so_start;
    e[2] = (uint8_t)(so_end >> 8);
    e[3] = (uint8_t)so_end;
    w->len += 4;
}

// Sets E3 on the last entry and adds the number of SNs covered, including the first one. The field
// is one byte, which is where the limit of 255 in nack_range_scan comes from.
static void
nrw_range(NrStatusWriter *w, uint32_t count)
{
    w->buf[w->last_e1] |= w->sn18 ? 0x08 : 0x02;
    w->buf[w->len++] = (uint8_t)count;
}

// First delivered range whose end lies above sn (ranges are ordered from RX_Next).
static RlcSnRange *
range_from(RlcEntity *s, RlcSnRange *rg, uint32_t sn)
{
    // Positions are taken relative to RX_Next so that the comparison holds across an SN wrap. The
    // returned range may begin above sn or contain it; the caller tells the two apart.
    const uint32_t base = s->rx_next;
    while (&rg->link != &s->range_list &&
           rlc_rx_pos(s, rg->end_sn, base) <= rlc_rx_pos(s, sn, base))
        rg = list_entry(rg->link.next, RlcSnRange, link);
    return &rg->link == &s->range_list ? nullptr : rg;
}

// Extends a NACK starting at sn over the following SNs with no bytes received
// (at most 255 SNs, stopping at RX_Highest_Status and at a delivered SN); may
// end on an SN whose head alone is missing.
static uint32_t
nack_range_scan(RlcEntity *s, uint32_t sn, RlcSnRange *rg, bool allow_partial, int *partial_end)
{
    uint32_t cnt = 1, x = (sn + 1) & s->rx_mask;
    *partial_end = -1;
    while (cnt < 255 && x != s->rx_ms && !(rg && x == rg->first_sn) && !rlc_rx_rec(s, x)) {
        cnt++;
        x = (x + 1) & s->rx_mask;
    }
    int first;
    RlcRxRec *rec;
    // SN 5 missing whole and SN 6 holding byte 40 to its end give a count of 2 with partial_end
    // 39. The caller must then write an offset pair, which is why allow_partial depends on the
    // space left.
    if (allow_partial && cnt < 255 && x != s->rx_ms && !(rg && x == rg->first_sn) &&
        (rec = rlc_rx_rec(s, x)) && head_missing_only(rec, &first)) {
        cnt++;
        *partial_end = first - 1;
    }
    return cnt;
}

static int
build_status_nr(RlcEntity *s, uint8_t *buf, int buf_len_max)
{
    // Three bytes are the fixed header, and writing starts behind it. ACK_SN is filled in last,
    // since running out of room can lower it.
    if (buf_len_max < 3)
        return -1;
    NrStatusWriter w = {s, buf, 3, buf_len_max, s->config.rx_sn_bits == 18, 0, -1, -1};
    w.nb = w.sn18 ? 3 : 2;
    memset(buf, 0, 3);
    uint32_t ack = s->rx_ms;
    uint32_t sn = s->rx_next;
    RlcSnRange *rg = list_empty(&s->range_list)
                             ? nullptr
                             : list_first_entry(&s->range_list, RlcSnRange, link);
    uint32_t gaps[64][2];
    while (sn != s->rx_ms) {
        if (rg)
            rg = range_from(s, rg, sn);
        // A delivered range has no records left, so without this test its SNs would look missing
        // and be NACKed. The end is exclusive, so the walk resumes there directly.
        if (rg && rlc_rx_pos(s, rg->first_sn, s->rx_next) <= rlc_rx_pos(s, sn, s->rx_next)) {
            sn = rg->end_sn;
            continue;
        }
        RlcRxRec *rec = rlc_rx_rec(s, sn);
        if (rec && rec->fully_received) {
            sn = (sn + 1) & s->rx_mask;
            continue;
        }
        if (!rec) {
            if (w.len + w.nb > w.max) {
                // ACK_SN falls back to the first SN that could not be reported; otherwise the peer
                // would take the unreported SNs as received.
                ack = sn;
                break;
            }
            nrw_entry(&w, sn);
            uint32_t cnt = 1;
            int pend = -1;
            // At least one byte is needed for the range field, and more than four for the offset
            // pair plus that byte. With less room the entry stays a plain NACK for one SN.
            if (w.len < w.max)
                cnt = nack_range_scan(s, sn, rg, w.max - w.len > 4, &pend);
            if (cnt >= 2) {
                if (pend >= 0)
                    nrw_so(&w, 0, (uint32_t)pend);
                nrw_range(&w, cnt);
            } else {
                cnt = 1;
            }
            sn = (sn + cnt) & s->rx_mask;
            continue;
        }
        const int ng = rec_gaps(rec, gaps, 64);
        const bool tail = ng <= 64 && gaps[ng - 1][1] == RLC_SO_END;
        if (ng > 64 || w.len + ng * (w.nb + 4) > w.max) {
            // At RX_Next itself a fallback to ACK_SN = sn would tell the peer nothing new. One
            // plain NACK for the whole SN is sent instead, at the price of resending bytes already
            // held.
            if (sn == s->rx_next && w.len + w.nb <= w.max) {
                nrw_entry(&w, sn);
                ack = (sn + 1) & s->rx_mask;
            } else {
                ack = sn;
            }
            break;
        }
        // Inner gaps get one entry each. The missing tail is left out because it may be joined
        // with whole missing SNs after it.
        for (int i = 0; i < ng - (tail ? 1 : 0); i++) {
            nrw_entry(&w, sn);
            nrw_so(&w, gaps[i][0], gaps[i][1]);
        }
        uint32_t cnt = 1;
        if (tail) {
            int pend = -1;
            // Covers the entry itself, four offset bytes and one range byte. Without that room the
            // following SNs are not scanned and the tail gets an entry of its own.
            const bool room = w.max - w.len >= w.nb + 5;
            if (room)
                cnt = nack_range_scan(s, sn, rg, true, &pend);
            nrw_entry(&w, sn);
            if (cnt >= 2) {
                // In a range the start offset belongs to the first SN and the end offset to the
                // last: SN 5 missing from byte 60 and SN 6 missing whole become SN 5, offsets 60
                // to RLC_SO_END, range 2.
                nrw_so(&w, gaps[ng - 1][0], pend >= 0 ? (uint32_t)pend : (uint32_t)RLC_SO_END);
                nrw_range(&w, cnt);
            } else {
                cnt = 1;
                nrw_so(&w, gaps[ng - 1][0], RLC_SO_END);
            }
        }
        sn = (sn + cnt) & s->rx_mask;
    }
    // ACK_SN goes in around the flag bits. With 18 bits the third byte also holds E1, set by the
    // first nrw_entry, so its low two bits are kept.
    if (w.sn18) {
        buf[0] = (uint8_t)((ack >> 14) & 0x0f);
        buf[1] = (uint8_t)(ack >> 6);
        buf[2] = (uint8_t)((buf[2] & 0x03) | (ack & 0x3f) << 2);
    } else {
        buf[0] = (uint8_t)((ack >> 8) & 0x0f);
        buf[1] = (uint8_t)ack;
    }
    const int buf_len = w.len;
    TVK_ASSERT(buf_len <= buf_len_max);
    return buf_len;
}

// ---- LTE STATUS PDU ----

static void
set_bit(uint8_t *buf, int pos)
{
    buf[pos >> 3] |= (uint8_t)(0x80 >> (pos & 7));
}

static int
build_status(RlcEntity *s, uint8_t *buf, int buf_len_max)
{
    const int sn_bits = s->config.rx_sn_bits;
    const int so_bits = sn_bits == 10 ? 15 : 16;
    const uint32_t so_all = (1u << so_bits) - 1;
    // The least that holds the fixed part: 15 bits with a 10-bit SN, 21 bits with a 16-bit one.
    if (buf_len_max < (sn_bits == 10 ? 2 : 3))
        return -1;
    const int max_bits = buf_len_max * 8;
    RlcBitWriter w = {buf, 0};
    rlc_put_bits(&w, 0, 4); // D/C = 0, CPT = 000
    // The position of ACK_SN is kept because its value is final only after the loop; zeros hold
    // the place until then.
    const int ack_pos = w.pos;
    rlc_put_bits(&w, 0, sn_bits);
    // E1 is written as 0 and turned on by set_bit once another entry really follows.
    int e1_pos = w.pos;
    rlc_put_bits(&w, 0, 1);
    uint32_t ack = s->rx_ms;
    uint32_t sn = s->rx_next;
    uint32_t gaps[64][2];
    // Entry sizes in bits: for a 10-bit SN 12 plain and 42 with offsets, for a 16-bit SN 18 and
    // 50.
    const int plain = sn_bits + 2, with_so = sn_bits + 2 + 2 * so_bits;
    while (sn != s->rx_ms) {
        RlcRxRec *rec = rlc_rx_rec(s, sn);
        if (rec && rec->fully_received) {
            sn = (sn + 1) & s->rx_mask;
            continue;
        }
        int ng = 0;
        if (rec) {
            ng = rec_gaps(rec, gaps, 64);
            if (ng > 64 || w.pos + ng * with_so > max_bits) {
                // As in the NR builder, the first missing SN is NACKed whole when its gaps do not
                // fit, so that even a small grant carries something useful.
                if (sn == s->rx_next && w.pos + plain <= max_bits) {
                    set_bit(buf, e1_pos);
                    rlc_put_bits(&w, sn, sn_bits);
                    rlc_put_bits(&w, 0, 2);
                    ack = (sn + 1) & s->rx_mask;
                } else {
                    ack = sn;
                }
                break;
            }
        } else if (w.pos + plain > max_bits) {
            ack = sn;
            break;
        }
        if (!rec) {
            set_bit(buf, e1_pos);
            rlc_put_bits(&w, sn, sn_bits);
            e1_pos = w.pos;
            rlc_put_bits(&w, 0, 2);
        } else {
            // LTE has no range field, so each gap repeats the SN with its own offsets, and a
            // missing tail is coded as all ones in the end offset.
            for (int i = 0; i < ng; i++) {
                set_bit(buf, e1_pos);
                rlc_put_bits(&w, sn, sn_bits);
                e1_pos = w.pos;
                rlc_put_bits(&w, 1, 2); // E1 = 0, E2 = 1
                rlc_put_bits(&w, gaps[i][0], so_bits);
                rlc_put_bits(&w, gaps[i][1] == RLC_SO_END ? so_all : gaps[i][1], so_bits);
            }
        }
        sn = (sn + 1) & s->rx_mask;
    }
    RlcBitWriter wa = {buf, ack_pos};
    rlc_put_bits(&wa, ack, sn_bits);
    // Pads to a whole byte. A 10-bit header with one plain NACK takes 27 bits, so 5 are added and
    // 4 bytes go out. The limit was a multiple of 8 bits, so padding cannot exceed it.
    if (w.pos & 7)
        rlc_put_bits(&w, 0, 8 - (w.pos & 7));
    const int buf_len = w.pos / 8;
    TVK_ASSERT(buf_len <= buf_len_max);
    return buf_len;
}

// ---- retransmission queue ----

static int64_t
range_bytes(RlcEntity *s, const RlcRetxRange *r, int64_t *overhead)
{
    // The start offset applies to the first SN and the end offset to the last. SNs 4-5 of 100
    // bytes each with offsets 20 and 49 give 80 + 50 = 130 bytes; overhead with a 2-byte header is
    // 2 * 2 + 2 = 6.
    int64_t bytes = 0;
    int nsn = 0;
    for (uint32_t x = r->first_sn;; x = (x + 1) & s->tx_mask) {
        RlcTxSlot *slot = rlc_tx_slot(s, x);
        const int len = slot ? slot->data_len : 0;
        int a = x == r->first_sn ? (int)r->so_start : 0;
        int b = len;
        if (x == r->last_sn && r->so_end != RLC_SO_END && (int)r->so_end + 1 < len)
            b = (int)r->so_end + 1;
        if (b > a)
            bytes += b - a;
        nsn++;
        if (x == r->last_sn)
            break;
    }
    *overhead = (int64_t)nsn * s->tx_hdr + (r->so_start > 0 ? 2 : 0);
    return bytes;
}

// Tracks how many queued ranges touch each SN. send_retx uses the count to see when the last of
// them has been sent, and ack_step asserts that it is zero. It is kept only when a max_retx
// callback is set.
static void
nack_count_add(RlcEntity *s, uint32_t first, uint32_t last, int d)
{
    if (!s->config.ops.max_retx)
        return;
    for (uint32_t x = first;; x = (x + 1) & s->tx_mask) {
        RlcTxSlot *slot = rlc_tx_slot(s, x);
        if (slot && slot->pdu) {
            slot->nack_count += d;
            if (slot->nack_count < 0)
                slot->nack_count = 0;
        }
        if (x == last)
            break;
    }
}

// Appends a range and adds it to the byte totals that rlc_get_buffer_size reports. SNs are
// inclusive at both ends, and the offsets must already have passed nack_fix.
static void
retx_queue(RlcEntity *s, uint32_t first, uint32_t last, uint32_t so_start, uint32_t so_end)
{
    RlcRetxRange *r = tvk_new<RlcRetxRange>();
    if (!r)
        return; // the peer NACKs it again in its next STATUS
    r->first_sn = first;
    r->last_sn = last;
    r->so_start = so_start;
    r->so_end = so_end;
    // Notes that the 2 offset bytes are already in retx_overhead, so that send_retx neither adds
    // them twice nor forgets to take them off.
    r->so_counted = so_start > 0;
    list_add_tail(&r->link, &s->retx_list);
    nack_count_add(s, first, last, 1);
    int64_t ov;
    s->nacked_pdus_bytes += range_bytes(s, r, &ov);
    s->retx_overhead += ov;
}

// Drops queued retransmissions below ack (relative to TX_Next_Ack).
static void
retx_prune(RlcEntity *s, uint32_t ack)
{
    // Both totals are rebuilt from the ranges that remain, which also removes any drift.
    // TX_Next_Ack must not have moved yet, since it is the base for all positions here.
    const uint32_t base = s->tx_next_ack;
    const uint32_t ack_pos = rlc_tx_pos(s, ack, base);
    s->nacked_pdus_bytes = 0;
    s->retx_overhead = 0;
    RlcRetxRange *r, *r1;
    list_for_each_entry_safe(r, r1, &s->retx_list, link)
    {
        if (rlc_tx_pos(s, r->last_sn, base) < ack_pos) {
            nack_count_add(s, r->first_sn, r->last_sn, -1);
            list_del(&r->link);
            tvk_free(r);
            continue;
        }
        if (rlc_tx_pos(s, r->first_sn, base) < ack_pos) {
            // A range that straddles ACK_SN keeps its upper part: 10-14 with ACK_SN 12 becomes
            // 12-14, starting at byte 0 because the old offset belonged to SN 10.
            nack_count_add(s, r->first_sn, (ack - 1) & s->tx_mask, -1);
            r->first_sn = ack;
            r->so_start = 0;
            r->so_counted = 0;
        }
        int64_t ov;
        s->nacked_pdus_bytes += range_bytes(s, r, &ov);
        s->retx_overhead += ov;
        r->so_counted = r->so_start > 0;
    }
}

// ---- acknowledgement processing ----

static void
ack_sdu(RlcEntity *s, RlcTxPdu *pdu)
{
    for (int i = 0; i < pdu->nb_sdus; i++) {
        RlcSduRef *as = pdu->sdus[i];
        TVK_ASSERT(as->seg_count > 0);
        // An SDU can be spread over several PDUs and is handed back when the last of them is
        // acknowledged. One still being segmented is held even at zero, since its remaining bytes
        // have yet to be sent.
        if (--as->seg_count == 0 && !(s->cur_valid && as == s->cur_handle))
            s->config.ops.sdu_released(s->config.opaque, as);
    }
    // A PDU above the window edge stays in its slot and can be acknowledged again by a later
    // STATUS; with the count at zero that second pass releases nothing.
    pdu->nb_sdus = 0;
}

// Processes queued acknowledgement ranges; with a work queue it stops when
// the queue asks to yield. Returns whether ranges remain.
static bool
ack_step(RlcEntity *s, bool may_yield)
{
    bool moved = false, stop = false;
    while (!stop && !list_empty(&s->ack_list)) {
        RlcAckRange *a = list_first_entry(&s->ack_list, RlcAckRange, link);
        while (a->first_sn != a->end_sn) {
            const uint32_t x = a->first_sn;
            RlcTxSlot *seg = rlc_tx_slot(s, x);
            // Holds because rlc_rx_status leaves NACKed SNs out of the acknowledged ranges and
            // prunes older retransmissions first.
            TVK_ASSERT(seg && seg->nack_count == 0);
            TVK_ASSERT(seg->pdu);
            ack_sdu(s, seg->pdu);
            // Only the SN at the window edge is freed and moves the window. With 10 still missing,
            // acknowledging 11 releases its SDUs but keeps the slot until a later STATUS covers 10
            // and 11 in order.
            if (x == s->tx_next_ack) {
                rlc_tx_pdu_free(seg->pdu);
                rlc_tx_slot_clear(s, x);
                s->tx_next_ack = (x + 1) & s->tx_mask;
                moved = true;
            }
            // Advancing before the yield test means that the next run resumes behind the SN just
            // handled.
            a->first_sn = (x + 1) & s->tx_mask;
            if (may_yield && s->config.work_queue &&
                lte_deadline_queue_wake_raised(s->config.work_queue)) {
                stop = true;
                break;
            }
        }
        if (a->first_sn == a->end_sn) {
            list_del(&a->link);
            tvk_free(a);
        }
    }
    // The window has moved, so new data may flow again and the MAC has to be told.
    if (moved) {
        s->window_stalled = false;
        rlc_notify(s);
    }
    return !list_empty(&s->ack_list);
}

// Runs a slice of the acknowledgement queue on the work queue and asks to be kept while ranges
// remain. The entity's pointer is cleared before the item reports that it is done, so that
// ack_start will create a new one.
static int
ack_work_run(DeadlineItem *item, LteDeadlineQueue *)
{
    // The cast needs item to be the first member of RlcWork.
    RlcWork *w = reinterpret_cast<RlcWork *>(item);
    RlcEntity *s = w->s;
    if (!s)
        return DEADLINE_RUN_DONE; // detached by rlc_end
    if (ack_step(s, true))
        return DEADLINE_RUN_KEEP;
    s->ack_work = nullptr;
    return DEADLINE_RUN_DONE;
}

static void
ack_start(RlcEntity *s)
{
    // No ranges are left, so a work item still queued from an earlier STATUS is detached and will
    // finish without doing anything.
    if (list_empty(&s->ack_list)) {
        if (s->ack_work) {
            s->ack_work->s = nullptr;
            s->ack_work = nullptr;
        }
        return;
    }
    if (s->config.work_queue) {
        // An item already queued reads the list afresh on each run and will find the new ranges by
        // itself.
        if (s->ack_work)
            return;
        RlcWork *w = tvk_new<RlcWork>();
        if (w) {
            w->s = s;
            w->item.deadline = DEADLINE_NONE;
            w->item.run = ack_work_run;
            w->item.free = lte_deadline_free_item;
            s->ack_work = w;
            lte_deadline_queue_push_nolock(s->config.work_queue, &w->item);
            return;
        }
    }
    // Reached without a work queue or when the item could not be allocated; the ranges are then
    // processed at once.
    while (ack_step(s, false)) {
    }
}

// Either processes all queued acknowledgements now or discards them. Discarding loses nothing for
// good when a new STATUS is at hand, since that one covers the same SNs again.
void
rlc_ack_flush(RlcEntity *s, bool process)
{
    if (process) {
        while (ack_step(s, false)) {
        }
        return;
    }
    RlcAckRange *a, *a1;
    list_for_each_entry_safe(a, a1, &s->ack_list, link)
    {
        list_del(&a->link);
        tvk_free(a);
    }
}

// The range is half open, so first == end means empty and is ignored. A range over the full SN
// space could not be told from an empty one, but the window limits it to half.
static void
ack_queue(RlcEntity *s, uint32_t first, uint32_t end)
{
    if (first == end)
        return;
    RlcAckRange *a = tvk_new<RlcAckRange>();
    if (!a)
        return; // acknowledged again by the next STATUS
    a->first_sn = first;
    a->end_sn = end;
    list_add_tail(&a->link, &s->ack_list);
}

// ---- received STATUS PDU ----

namespace
{

// One NACK in a form common to both RATs: LTE entries have a range of 1, and a missing offset pair
// reads as the whole SN.
struct NackEntry {
    uint32_t sn;
    uint32_t so_start;
    uint32_t so_end; // RLC_SO_END: to the end
    uint32_t range;  // SNs covered
};

// Read position for either RAT. The NR fields are read bytewise through pos, the LTE fields
// bitwise through r.
struct StatusParser {
    const uint8_t *d;
    int len;
    bool nr;
    int sn_bits;
    RlcBitReader r; // LTE
    int pos;        // NR byte position
    bool more;      // E1 of the last field read
    bool bad;
};

} // namespace

// Resets the position as well as reading ACK_SN, which lets rlc_rx_status go through the same PDU
// twice. A control type other than 0 is rejected.
static bool
parse_header(StatusParser *p, uint32_t *ack)
{
    if (p->nr) {
        if (p->len < 3 || ((p->d[0] >> 4) & 7) != 0)
            return false;
        if (p->sn_bits == 12) {
            *ack = (uint32_t)(p->d[0] & 0x0f) << 8 | p->d[1];
            p->more = p->d[2] >> 7;
        } else {
            *ack = (uint32_t)(p->d[0] & 0x0f) << 14 | (uint32_t)p->d[1] << 6 | p->d[2] >> 2;
            p->more = (p->d[2] >> 1) & 1;
        }
        p->pos = 3;
        return true;
    }
    p->r = {p->d, p->len * 8, 0, false};
    rlc_get_bits(&p->r, 1);
    if (rlc_get_bits(&p->r, 3) != 0)
        return false;
    *ack = rlc_get_bits(&p->r, p->sn_bits);
    p->more = rlc_get_bits(&p->r, 1);
    return !p->r.overrun;
}

static bool
parse_nack(StatusParser *p, NackEntry *e)
{
    // The defaults describe one whole SN and stand unless the extension bits bring further fields.
    e->so_start = 0;
    e->so_end = RLC_SO_END;
    e->range = 1;
    if (p->nr) {
        const uint8_t *d = p->d;
        int e2, e3;
        const int nb = p->sn_bits == 12 ? 2 : 3;
        // Each optional field is checked against the length before it is read, so a truncated PDU
        // ends in false and not in a read past the buffer.
        if (p->pos + nb > p->len)
            return false;
        const int q = p->pos;
        if (nb == 2) {
            e->sn = (uint32_t)d[q] << 4 | d[q + 1] >> 4;
            p->more = (d[q + 1] >> 3) & 1;
            e2 = (d[q + 1] >> 2) & 1;
            e3 = (d[q + 1] >> 1) & 1;
        } else {
            e->sn = (uint32_t)d[q] << 10 | (uint32_t)d[q + 1] << 2 | d[q + 2] >> 6;
            p->more = (d[q + 2] >> 5) & 1;
            e2 = (d[q + 2] >> 4) & 1;
            e3 = (d[q + 2] >> 3) & 1;
        }
        p->pos += nb;
        if (e2) {
            if (p->pos + 4 > p->len)
                return false;
            e->so_start = (uint32_t)d[p->pos] << 8 | d[p->pos + 1];
            e->so_end = (uint32_t)d[p->pos + 2] << 8 | d[p->pos + 3];
            p->pos += 4;
        }
        if (e3) {
            if (p->pos + 1 > p->len)
                return false;
            e->range = d[p->pos++];
            // A range of 0 would make the last SN lie before the first.
            if (e->range == 0)
                return false;
        }
        return true;
    }
    e->sn = rlc_get_bits(&p->r, p->sn_bits);
    p->more = rlc_get_bits(&p->r, 1);
    const bool e2 = rlc_get_bits(&p->r, 1);
    if (e2) {
        const int so_bits = p->sn_bits == 10 ? 15 : 16;
        e->so_start = rlc_get_bits(&p->r, so_bits);
        e->so_end = rlc_get_bits(&p->r, so_bits);
        // All ones in the LTE field, 15 or 16 bits wide, stands for the end of the PDU and is
        // mapped to the common marker.
        if (e->so_end == (1u << so_bits) - 1)
            e->so_end = RLC_SO_END;
    }
    return !p->r.overrun;
}

// Applies the checks on SO fields and on the SDU still being segmented.
// Returns false when the entry names nothing that was sent.
static bool
nack_fix(RlcEntity *s, uint32_t first, uint32_t last, uint32_t *so_start, uint32_t *so_end)
{
    RlcTxSlot *fs = rlc_tx_slot(s, first);
    RlcTxSlot *ls = rlc_tx_slot(s, last);
    const uint32_t flen = fs ? (uint32_t)fs->data_len : 0;
    const uint32_t llen = ls ? (uint32_t)ls->data_len : 0;
    // Offsets that make no sense for the SDU are replaced by the whole SN, which costs some extra
    // bytes but cannot leave a gap unrepaired.
    if (*so_start >= flen || (*so_end != RLC_SO_END && (*so_end < *so_start && first == last))) {
        *so_start = 0;
        *so_end = RLC_SO_END;
    }
    // An end at or beyond the last byte becomes the end marker, so the merge in rlc_rx_status can
    // see that the SN is covered to its end.
    if (*so_end != RLC_SO_END && *so_end + 1 >= llen)
        *so_end = RLC_SO_END;
    // The peer can ask for the unsent tail of an SDU still being segmented. With 60 of 100 bytes
    // sent, a NACK for the whole SN is cut to bytes 0-59, and one starting at 60 is dropped
    // because the rest goes out as new data.
    if (s->config.rat == RLC_RAT_NR && s->cur_valid && s->cur_pdu && ls && ls->pdu == s->cur_pdu) {
        const uint32_t sent = (uint32_t)s->cur_pdu->sent;
        if (first == last && *so_start >= sent)
            return false;
        if (*so_end == RLC_SO_END || *so_end > sent - 1)
            *so_end = sent - 1;
    }
    return true;
}

// Reads the PDU twice: the first pass only checks, so a malformed STATUS changes no state, and the
// second turns it into retransmissions and acknowledgements. All positions are relative to
// TX_Next_Ack as it was on entry; ack_start comes last because it may move it.
void
rlc_rx_status(RlcEntity *s, const uint8_t *data, int len)
{
    StatusParser p = {};
    p.d = data;
    p.len = len;
    p.nr = s->config.rat == RLC_RAT_NR;
    p.sn_bits = s->config.tx_sn_bits;
    uint32_t ack;
    const uint32_t base = s->tx_next_ack;
    bool ok = parse_header(&p, &ack);
    // validation pass
    if (ok && rlc_tx_pos(s, ack, base) > rlc_tx_pos(s, s->tx_next, base))
        ok = false;
    uint32_t prev_last = 0;
    while (ok && p.more) {
        NackEntry e;
        if (!parse_nack(&p, &e)) {
            ok = false;
            break;
        }
        const uint32_t pos = rlc_tx_pos(s, e.sn, base);
        const uint32_t last = rlc_tx_pos(s, e.sn + e.range - 1, base);
        // NACKs must lie in the window and in ascending order. An SN may repeat the previous last
        // one, since several gaps of one SN come as separate entries.
        if (pos >= s->tx_win || last >= s->tx_win || last < pos || pos < prev_last) {
            ok = false;
            break;
        }
        prev_last = last;
    }
    if (!ok) {
        rlc_log(s, LOG_LEVEL_WARN, "RLC Status PDU dropped\n");
        return;
    }
    const uint32_t ack_pos = rlc_tx_pos(s, ack, base);
    // 1. the poll was answered
    if (rlc_tx_pos(s, s->poll_sn, base) < ack_pos) {
        s->poll_expired = false;
        lte_timer_stop(&s->t_poll_retransmit);
    }
    // 2. queued retransmissions below ACK_SN are done with
    if (!list_empty(&s->retx_list) && ack != base)
        retx_prune(s, ack);
    // 3. acknowledgements are rebuilt from this STATUS
    rlc_ack_flush(s, false);
    // 4. NACKs
    parse_header(&p, &ack);
    // Lowest SN not yet accounted for. With base 10, ACK_SN 16 and NACKs for 12 and 14, the
    // acknowledged ranges are 10-11, 13 and 15.
    uint32_t next = base;
    bool open = false;
    uint32_t o_first = 0, o_last = 0, o_start = 0, o_end = 0;
    while (p.more) {
        NackEntry e;
        parse_nack(&p, &e);
        // ACK_SN and the SNs above it are not reported on by this STATUS, so a NACK there is
        // ignored.
        if (rlc_tx_pos(s, e.sn, base) >= ack_pos)
            continue;
        if (rlc_tx_pos(s, e.sn, base) > rlc_tx_pos(s, next, base))
            ack_queue(s, next, e.sn);
        const uint32_t after = (e.sn + e.range) & s->tx_mask;
        if (rlc_tx_pos(s, after, base) > rlc_tx_pos(s, next, base))
            next = after;
        uint32_t last = (e.sn + e.range - 1) & s->tx_mask;
        if (rlc_tx_pos(s, last, base) >= ack_pos)
            last = (ack - 1) & s->tx_mask;
        uint32_t so_start = e.so_start, so_end = e.so_end;
        // The position has already moved past this SN, so it is neither resent nor acknowledged.
        if (!nack_fix(s, e.sn, last, &so_start, &so_end))
            continue;
        if (p.nr) {
            retx_queue(s, e.sn, last, so_start, so_end);
            continue;
        }
        // LTE: merge consecutive NACKs into one range
        if (open &&
            ((e.sn == o_last && o_end != RLC_SO_END && so_start == o_end + 1) ||
             (e.sn == ((o_last + 1) & s->tx_mask) && so_start == 0 && o_end == RLC_SO_END))) {
            // The new entry continues the open range: bytes 0-49 and 50-99 of one SN join, as do
            // whole SNs 7 and 8. Fewer ranges mean fewer allocations and less to walk.
            o_last = e.sn;
            o_end = so_end;
            continue;
        }
        if (open)
            retx_queue(s, o_first, o_last, o_start, o_end);
        open = true;
        o_first = e.sn;
        o_last = e.sn;
        o_start = so_start;
        o_end = so_end;
    }
    if (open)
        retx_queue(s, o_first, o_last, o_start, o_end);
    // 5. the rest up to ACK_SN
    if (rlc_tx_pos(s, ack, base) > rlc_tx_pos(s, next, base)) {
        uint32_t end = ack;
        if (p.nr && ack == s->tx_next && s->cur_valid && s->cur_pdu)
            end = (ack - 1) & s->tx_mask; // the SDU being segmented stays unacknowledged
        ack_queue(s, next, end);
    }
    // 6.
    ack_start(s);
}

// ---- transmission ----

void
rlc_poll_decision(RlcEntity *s, uint8_t *pdu, bool new_data, bool force, int *poll)
{
    bool p = force;
    // A limit of 0 switches that trigger off. The counters include the PDU being sent, so the
    // caller must update them first.
    if (new_data && ((s->config.poll_pdu && s->pdu_without_poll >= s->config.poll_pdu) ||
                     (s->config.poll_byte && s->byte_without_poll >= s->config.poll_byte)))
        p = true;
    // A full window can open again only through a STATUS, so this PDU has to ask for one. ack_step
    // clears the flag when the window moves.
    if (rlc_tx_pos(s, s->tx_next, s->tx_next_ack) >= s->tx_win) {
        s->window_stalled = true;
        p = true;
    }
    // The last PDU before the buffers run empty carries a poll, because no later PDU would bring
    // one.
    if (!s->cur_valid && !s->config.ops.has_data(s->config.opaque) && list_empty(&s->retx_list))
        p = true;
    if (!p)
        return;
    *poll = 1;
    pdu[0] |= s->config.rat == RLC_RAT_NR ? 0x40 : 0x20;
    // The poll asks about everything sent so far, so it counts as answered once ACK_SN has passed
    // the highest SN sent, even if this PDU is a retransmission of an older one.
    s->poll_sn = (s->tx_next - 1) & s->tx_mask;
    s->pdu_without_poll = 0;
    s->byte_without_poll = 0;
    s->poll_expired = false;
    lte_timer_start(&s->t_poll_retransmit, rlc_now(s) + s->config.t_poll_retransmit - 1);
}

static void
count_retx(RlcEntity *s, RlcTxSlot *slot)
{
    slot->retx_count++;
    // Equality makes the callback fire once. The count starts at -1, so with a threshold of 4 it
    // fires on the fifth counted retransmission.
    if (slot->retx_count == s->config.max_retx_threshold && s->config.ops.max_retx)
        s->config.ops.max_retx(s->config.opaque);
}

// Retransmits from the first queued range (rlc_send_am / rlc_send_am_nr).
static int
send_retx(RlcEntity *s, uint8_t *buf, int buf_len_max, int *poll)
{
    RlcRetxRange *r = list_first_entry(&s->retx_list, RlcRetxRange, link);
    const uint32_t x = r->first_sn;
    RlcTxSlot *slot = rlc_tx_slot(s, x);
    TVK_ASSERT(slot && slot->pdu);
    // The end offset belongs to the last SN of the range; the SNs before it are sent to their end.
    const int last = x == r->last_sn ? (int)r->so_end : RLC_SO_END;
    int taken;
    const int ret = build_pdu(s, &taken, buf, buf_len_max, slot->pdu, (int)r->so_start, last);
    if (ret < 0)
        return -1;
    bool counts = false;
    // Several pieces or gaps of one SN count as a single retransmission. The flag is cleared with
    // the first piece and set again below when no queued range touches the SN any more.
    if (s->config.ops.max_retx && slot->count_flag) {
        slot->count_flag = 0;
        counts = true;
    }
    const int data_len = taken;
    TVK_ASSERT(s->nacked_pdus_bytes >= data_len);
    s->nacked_pdus_bytes -= data_len;
    // What did not fit stays in the range, and the next grant carries on from this offset.
    r->so_start += (uint32_t)taken;
    int part_end = slot->data_len;
    if (x == r->last_sn && r->so_end != RLC_SO_END && (int)r->so_end + 1 < part_end)
        part_end = (int)r->so_end + 1;
    // This SN is done, so its header, and the offset bytes if they were counted, leave the
    // overhead. The range is then removed or moved on to its next SN.
    if ((int)r->so_start >= part_end) {
        s->retx_overhead -= s->tx_hdr + (r->so_counted ? 2 : 0);
        if (s->retx_overhead < 0)
            s->retx_overhead = 0;
        if (x == r->last_sn) {
            list_del(&r->link);
            tvk_free(r);
        } else {
            r->first_sn = (x + 1) & s->tx_mask;
            r->so_start = 0;
            r->so_counted = 0;
        }
        if (s->config.ops.max_retx && slot->nack_count > 0 && --slot->nack_count == 0)
            slot->count_flag = 1;
    } else if (!r->so_counted) {
        r->so_counted = 1;
        s->retx_overhead += 2;
    }
    // Must come after the range has been removed: the test for an empty retransmission queue then
    // sees that this was the last piece and adds a poll.
    rlc_poll_decision(s, buf, false, false, poll);
    if (counts)
        count_retx(s, slot);
    return ret;
}

// t-PollRetransmit expired with nothing else to send: the last SN again, with a poll.
static int
send_poll_retx(RlcEntity *s, uint8_t *buf, int buf_len_max, int *poll)
{
    const uint32_t sn = (s->tx_next - 1) & s->tx_mask;
    RlcTxSlot *slot = rlc_tx_slot(s, sn);
    if (!slot || !slot->pdu)
        return -1;
    RlcTxPdu *pdu = slot->pdu;
    int taken, ret;
    if (s->config.rat == RLC_RAT_LTE) {
        ret = build_pdu(s, &taken, buf, buf_len_max, pdu, 0, RLC_SO_END);
    } else {
        // the tail of what was sent, so that the piece ends with its last byte
        const int sent = pdu->sent;
        int so = 0;
        // If it does not all fit, 2 more bytes go to the offset field. With a 2-byte header, 100
        // bytes sent and room for 54, so is 100 - 50 = 50 and bytes 50-99 are sent.
        if (s->tx_hdr + sent > buf_len_max) {
            if (buf_len_max <= s->tx_hdr + 2)
                return -1;
            so = sent - (buf_len_max - s->tx_hdr - 2);
        }
        ret = build_pdu(s, &taken, buf, buf_len_max, pdu, so, sent - 1);
    }
    if (ret < 0)
        return -1;
    if (s->config.ops.max_retx && slot->count_flag)
        count_retx(s, slot);
    rlc_poll_decision(s, buf, false, true, poll);
    return ret;
}

// Picks one thing per call in a fixed order: STATUS, retransmission, new data, then the last SN
// again if the poll timer has expired. A STATUS or retransmission that does not fit ends the call
// with a failure instead of letting lower priorities use the grant.
int
rlc_get_pdu_am(RlcEntity *s, uint8_t *buf, int buf_len_max, int *new_data, int *poll)
{
    int ret = -1;
    if (s->status_triggered && !lte_timer_is_active(&s->t_status_prohibit)) {
        ret = s->config.rat == RLC_RAT_NR ? build_status_nr(s, buf, buf_len_max)
                                          : build_status(s, buf, buf_len_max);
        if (ret > 0) {
            // The trigger is cleared only when a STATUS was really built; with too small a buffer
            // it stays set for the next grant.
            s->status_triggered = false;
            if (s->config.t_status_prohibit)
                lte_timer_start(&s->t_status_prohibit, rlc_now(s) + s->config.t_status_prohibit);
        }
        rlc_notify(s);
        return ret;
    }
    if (!list_empty(&s->retx_list)) {
        ret = send_retx(s, buf, buf_len_max, poll);
        rlc_notify(s);
        return ret;
    }
    if (!s->window_stalled) {
        int bytes = 0;
        if (s->config.rat == RLC_RAT_LTE) {
            // The slot is secured before any SDU is taken from the queue. Otherwise a failed
            // allocation would leave a built PDU with no place for its retransmission copy.
            if (rlc_tx_slot_get(s, s->tx_next)) {
                RlcTxPdu *pdu = build_pdu_from_packets(s, buf_len_max);
                if (pdu) {
                    pdu->sn = s->tx_next;
                    RlcTxSlot *slot = rlc_tx_slot_get(s, s->tx_next);
                    slot->pdu = pdu;
                    slot->data_len = pdu->data_len;
                    slot->nack_count = 0;
                    slot->retx_count = -1;
                    slot->count_flag = 1;
                    rlc_tx_slot_filled(s, s->tx_next);
                    // The SN advances before the poll decision, which relies on tx_next - 1 being
                    // the highest SN sent.
                    s->tx_next = (s->tx_next + 1) & s->tx_mask;
                    int taken;
                    ret = build_pdu(s, &taken, buf, buf_len_max, pdu, 0, RLC_SO_END);
                    bytes = pdu->data_len;
                }
            }
        } else {
            int so, len;
            RlcTxPdu *pdu = build_pdu_from_packet_nr(s, buf_len_max, &so, &len);
            if (pdu) {
                int taken;
                ret = build_pdu(s, &taken, buf, buf_len_max, pdu, so, so + len - 1);
                bytes = len;
            }
        }
        if (ret > 0) {
            *new_data = 1;
            // Only new data feeds the poll counters, and bytes excludes the headers.
            s->pdu_without_poll++;
            s->byte_without_poll += bytes;
            rlc_poll_decision(s, buf, true, false, poll);
            rlc_notify(s);
            return ret;
        }
    }
    if (s->poll_expired) {
        // Everything sent has been acknowledged, so there is no PDU left to carry the poll.
        if (s->tx_next == s->tx_next_ack)
            s->poll_expired = false;
        else
            ret = send_poll_retx(s, buf, buf_len_max, poll);
    }
    rlc_notify(s);
    return ret;
}
