// RLC PDU formats: LTE concatenation and segmentation (TS 36.322 5.2.1),
// NR segmentation (TS 38.322 5.2.2), header writers (36.322 6.2.1,
// 38.322 6.2.2) and the PDU trace.
#include "rlc_internal.h"

#include <string.h>

// Longest SDU piece that one length indicator can describe. A longer piece must be the last one in
// its PDU, because the last piece carries no indicator.
static int
li_limit(const RlcEntity *s)
{
    return s->config.tx_li_bits == 15 ? 32767 : 2047;
}

// Bytes of n length indicators.
static int
li_bytes(const RlcEntity *s, int n)
{
    if (s->config.tx_li_bits == 15)
        return 2 * n;
    // In this format an indicator and its E flag take 12 bits, so a pair fills 3 bytes and an odd
    // one is padded out to 2. For n = 3 that gives 4 + 1 = 5 bytes.
    return 3 * n / 2 + (n & 1);
}

// Bytes that one more indicator adds when nli are already there. It has to equal li_bytes(nli + 1)
// - li_bytes(nli): with 12-bit fields the first costs 2 bytes, the second only 1 because it uses
// the padding, the third 2 again.
static int
li_cost(const RlcEntity *s, int nli)
{
    return (s->config.tx_li_bits != 15 && (nli & 1)) ? 1 : 2;
}

// Largest data field of an LTE AM PDU: every byte must be addressable by a
// segment offset, and the all-ones SOend of a STATUS means "to the end".
static int
lte_am_max_data(const RlcEntity *s)
{
    // At 0x7fff bytes the last offset is 0x7ffe, so the 15-bit all-ones value never names a real
    // byte. The 16-bit case works the same way with 0xffff.
    return s->config.tx_sn_bits == 10 ? 0x7fff : 0xffff;
}

// Makes the next SDU of the upper layer the current one, with no byte sent yet. Call it only while
// cur_valid is false, since it overwrites the current SDU's fields. When nothing is returned the
// state is left as it was.
static bool
take_next_sdu(RlcEntity *s)
{
    RlcSduRef *h = nullptr;
    const uint8_t *d = nullptr;
    int len = s->config.ops.next_sdu(s->config.opaque, &h, &d);
    if (len <= 0)
        return false;
    s->cur_valid = true;
    s->cur_handle = h;
    s->cur_data = d;
    s->cur_len = len;
    s->cur_off = 0;
    s->cur_pdu = nullptr;
    return true;
}

// Drops the current SDU once its last byte has been taken. If AM records still hold the handle,
// seg_count is above 0 and the release does not happen here, so pdu_add_sdu() has to run before
// this call; otherwise the handle would be released while a record still lists it.
static void
finish_sdu(RlcEntity *s)
{
    RlcSduRef *h = s->cur_handle;
    s->cur_valid = false;
    s->cur_handle = nullptr;
    s->cur_data = nullptr;
    s->cur_pdu = nullptr;
    if (!h || h->seg_count == 0)
        s->config.ops.sdu_released(s->config.opaque, h);
}

// Room for one more boundary pair and one more SDU handle.
static bool
pdu_reserve(RlcTxPdu *pdu)
{
    // Two entries, because the first SDU of a PDU can add both its start and its end. If growing
    // fails, the old array and its capacity stay valid in the record, so the caller can still send
    // or free it.
    if (pdu->nb_bounds + 2 > pdu->cap_bounds) {
        int cap = pdu->cap_bounds ? pdu->cap_bounds * 2 : 8;
        void *p = tvk_realloc(pdu->bounds, sizeof(uint32_t) * (size_t)cap);
        if (!p)
            return false;
        pdu->bounds = static_cast<uint32_t *>(p);
        pdu->cap_bounds = cap;
    }
    if (pdu->nb_sdus + 1 > pdu->cap_sdus) {
        int cap = pdu->cap_sdus ? pdu->cap_sdus * 2 : 4;
        void *p = tvk_realloc(pdu->sdus, sizeof(RlcSduRef *) * (size_t)cap);
        if (!p)
            return false;
        pdu->sdus = static_cast<RlcSduRef **>(p);
        pdu->cap_sdus = cap;
    }
    return true;
}

// Notes that the PDU carries bytes of the current SDU. AM counts one reference per record, so an
// SDU spread over three LTE PDUs reaches a seg_count of 3. Room is not checked here: pdu_reserve()
// must have succeeded first.
static void
pdu_add_sdu(RlcEntity *s, RlcTxPdu *pdu)
{
    if (s->config.mode != RLC_AM || !s->cur_handle)
        return;
    pdu->sdus[pdu->nb_sdus++] = s->cur_handle;
    s->cur_handle->seg_count++;
}

static RlcTxPdu *
pdu_new(int data_cap)
{
    RlcTxPdu *pdu = tvk_new<RlcTxPdu>();
    if (!pdu)
        return nullptr;
    // At least one byte is requested, so that a null result can be read as out of memory even when
    // data_cap is 0.
    pdu->data = static_cast<uint8_t *>(tvk_malloc((size_t)(data_cap > 0 ? data_cap : 1)));
    if (!pdu->data || !pdu_reserve(pdu)) {
        rlc_tx_pdu_free(pdu);
        return nullptr;
    }
    pdu->data_cap = data_cap;
    return pdu;
}

// LTE builder: packs pieces of successive SDUs into a new record until buf_len_max is used up or
// the SDUs run out. Only data and boundaries are stored; build_pdu() writes the header and
// indicators later, and the SN is not set here. Returns null when not even one data byte fits, no
// SDU is waiting or memory is short.
RlcTxPdu *
build_pdu_from_packets(RlcEntity *s, int buf_len_max)
{
    const int hdr = s->tx_hdr;
    if (s->config.mode == RLC_AM && buf_len_max > hdr + lte_am_max_data(s))
        buf_len_max = hdr + lte_am_max_data(s);
    if (buf_len_max < hdr + 1)
        return nullptr;
    if (!s->cur_valid && !take_next_sdu(s))
        return nullptr;
    RlcTxPdu *pdu = pdu_new(buf_len_max - hdr);
    if (!pdu)
        return nullptr; // the SDU stays current and is tried again
    // A boundary at 0 says that the data begins with the start of an SDU. A PDU that continues an
    // SDU has none, and build_pdu1() derives the first FI bit from that.
    if (s->cur_off == 0)
        pdu->bounds[pdu->nb_bounds++] = 0;
    int data = 0, nli = 0, nsdus = 0;
    for (;;) {
        const int l_rem = s->cur_len - s->cur_off;
        const int cur_len = hdr + data + li_bytes(s, nli);
        // The piece is the last one if no SDU follows, if it is too long for an indicator, or if
        // its indicator would leave no byte for the next SDU. With a 2-byte header and a limit of
        // 100, an SDU of 96 bytes gives 2 + 96 + 2 = 100 and is last, without indicator; one of 95
        // gives 99 and leaves one byte for the next.
        const bool cut = !s->config.ops.has_data(s->config.opaque) || l_rem > li_limit(s) ||
                         cur_len + l_rem + li_cost(s, nli) >= buf_len_max;
        int l = l_rem;
        if (cut && l > buf_len_max - cur_len)
            l = buf_len_max - cur_len;
        // Holds because the entry check leaves a byte for the first piece, and a piece that is not
        // cut is accepted only if a byte remains behind its indicator.
        TVK_ASSERT(l > 0);
        memcpy(pdu->data + data, s->cur_data + s->cur_off, (size_t)l);
        data += l;
        s->cur_off += l;
        nsdus++;
        pdu_add_sdu(s, pdu);
        if (s->cur_off < s->cur_len)
            break;
        // The end of the SDU is recorded even when it is also the end of the data. There it costs
        // no indicator and only tells build_pdu1() that the PDU ends on an SDU boundary.
        pdu->bounds[pdu->nb_bounds++] = (uint32_t)data;
        finish_sdu(s);
        if (cut)
            break;
        nli++;
        // If either call fails, the PDU simply ends on the boundary just stored. nli is then one
        // too high, which is why the length below is worked out from the boundaries instead.
        if (!pdu_reserve(pdu) || !take_next_sdu(s))
            break;
    }
    if (s->config.ops.tx_notify)
        s->config.ops.tx_notify(s->config.opaque, nsdus, data, !s->cur_valid);
    pdu->data_len = data;
    if (s->config.mode == RLC_AM && pdu->data_cap > data + 256) {
        // the record waits for its acknowledgement: keep only what it holds
        void *p = tvk_realloc(pdu->data, (size_t)data);
        // When shrinking fails, the larger buffer stays in use and nothing is lost.
        if (p) {
            pdu->data = static_cast<uint8_t *>(p);
            pdu->data_cap = data;
        }
    }
    // Only boundaries strictly inside the data take an indicator. Bounds 0, 50 and 80 over 80
    // bytes count one, so a 2-byte header gives a pdu_len of 2 + 2 + 80 = 84.
    int inner = 0;
    for (int i = 0; i < pdu->nb_bounds; i++)
        inner += pdu->bounds[i] > 0 && pdu->bounds[i] < (uint32_t)data;
    pdu->pdu_len = hdr + li_bytes(s, inner) + data;
    const int cur_len = pdu->pdu_len;
    TVK_ASSERT(cur_len <= buf_len_max);
    return pdu;
}

// NR builder: the first call for an SDU creates one record with one SN for the whole SDU, and
// later calls return the same record with the next byte range in so and len. No header is written
// here; the caller passes the range on to build_pdu().
RlcTxPdu *
build_pdu_from_packet_nr(RlcEntity *s, int buf_len_max, int *so, int *len)
{
    const int hdr = s->tx_hdr;
    // A segment that does not start the SDU also needs the 2-byte SO field.
    if (buf_len_max < hdr + 1 + (s->cur_valid && s->cur_off > 0 ? 2 : 0))
        return nullptr;
    if (!s->cur_valid && !take_next_sdu(s))
        return nullptr;
    if (!s->cur_pdu) {
        RlcTxPdu *pdu = pdu_new(s->cur_len);
        if (!pdu)
            return nullptr;
        RlcTxSlot *slot = nullptr;
        if (s->config.mode == RLC_AM) {
            // The slot is obtained before any state changes, so running out of memory leaves
            // tx_next and the current SDU untouched for another try.
            slot = rlc_tx_slot_get(s, s->tx_next);
            if (!slot) {
                rlc_tx_pdu_free(pdu);
                return nullptr;
            }
        }
        // The record gets its own copy of the whole SDU, so later segments and retransmissions are
        // cut from it and not from cur_data.
        memcpy(pdu->data, s->cur_data, (size_t)s->cur_len);
        pdu->data_len = s->cur_len;
        pdu->pdu_len = hdr + s->cur_len;
        pdu_add_sdu(s, pdu);
        if (s->config.mode == RLC_AM) {
            pdu->sn = s->tx_next;
            slot->pdu = pdu;
            slot->data_len = pdu->data_len;
            slot->nack_count = 0;
            slot->retx_count = -1;
            slot->count_flag = 1;
            rlc_tx_slot_filled(s, s->tx_next);
            // Advanced once per SDU, not per segment: all segments of an SDU share the SN kept in
            // the record.
            s->tx_next = (s->tx_next + 1) & s->tx_mask;
        } else {
            pdu->sn = s->vt_us;
        }
        s->cur_pdu = pdu;
    }
    RlcTxPdu *pdu = s->cur_pdu;
    const int rem = s->cur_len - s->cur_off;
    int n;
    // A whole UM SDU is sent with a 1-byte header whatever the SN length. With a 12-bit SN and a
    // limit of 100, an SDU of 99 bytes goes out whole, while one of 100 is cut to 98 behind the
    // 2-byte header.
    if (s->config.mode == RLC_UM && s->cur_off == 0 && rem + 1 <= buf_len_max)
        n = rem;
    else
        n = rem < buf_len_max - hdr - (s->cur_off > 0 ? 2 : 0)
                    ? rem
                    : buf_len_max - hdr - (s->cur_off > 0 ? 2 : 0);
    const int data_len = n;
    TVK_ASSERT(data_len > 0);
    *so = s->cur_off;
    *len = n;
    s->cur_off += n;
    pdu->sent = s->cur_off;
    const bool finished = s->cur_off == s->cur_len;
    // This clears cur_pdu but leaves the record alone, so the local pointer can still be returned.
    if (finished)
        finish_sdu(s);
    if (s->config.ops.tx_notify)
        s->config.ops.tx_notify(s->config.opaque, 1, n, finished);
    return pdu;
}

// Transparent mode: copies one whole SDU without header or segmentation. An SDU larger than the
// buffer stays current, and -1 is returned both then and when nothing is waiting.
int
rlc_get_pdu_tm(RlcEntity *s, uint8_t *buf, int buf_len_max)
{
    if (!s->cur_valid && !take_next_sdu(s))
        return -1;
    if (s->cur_len > buf_len_max)
        return -1;
    int len = s->cur_len;
    memcpy(buf, s->cur_data, (size_t)len);
    finish_sdu(s);
    if (s->config.ops.tx_notify)
        s->config.ops.tx_notify(s->config.opaque, 1, len, 1);
    return len;
}

// Index of the first boundary above so.
static int
first_bound_above(const RlcTxPdu *pdu, int so)
{
    int i = 0;
    // A boundary equal to so is skipped, because it marks the start of the piece and not an end
    // inside it.
    while (i < pdu->nb_bounds && pdu->bounds[i] <= (uint32_t)so)
        i++;
    return i;
}

// Writes one LTE PDU holding data_len bytes from offset so. first_bound must be the first boundary
// above so, and the nb_bounds boundaries from there must lie inside the piece. The size of dst is
// not checked, so build_pdu() has to work it out beforehand. The AM poll bit is left at 0.
int
build_pdu1(RlcEntity *s, uint8_t *dst, RlcTxPdu *pdu, int so, int data_len, int first_bound,
           int nb_bounds, bool segment)
{
    const uint32_t sn = pdu->sn;
    const bool starts = first_bound > 0 && pdu->bounds[first_bound - 1] == (uint32_t)so;
    const int end = so + data_len;
    const bool ends = first_bound + nb_bounds < pdu->nb_bounds &&
                      pdu->bounds[first_bound + nb_bounds] == (uint32_t)end;
    // The high bit is set when the first byte does not start an SDU, the low bit when the last
    // byte does not end one. Bounds 0, 50 and 80 over 100 bytes give 01: the PDU starts an SDU,
    // but the piece after 80 is unfinished.
    const int fi = (starts ? 0 : 2) | (ends ? 0 : 1);
    const int e = nb_bounds > 0;
    int pos;
    if (s->config.mode == RLC_UM) {
        if (s->config.tx_sn_bits == 5) {
            dst[0] = (uint8_t)(fi << 6 | e << 5 | (sn & 0x1f));
            pos = 1;
        } else {
            dst[0] = (uint8_t)(fi << 3 | e << 2 | ((sn >> 8) & 3));
            dst[1] = (uint8_t)sn;
            pos = 2;
        }
    } else {
        // Set only when the segment reaches the end of the original PDU, not merely the end of the
        // requested range.
        const int lsf = segment && end == pdu->data_len;
        const int rf = segment;
        if (s->config.tx_sn_bits == 10) {
            dst[0] = (uint8_t)(0x80 | rf << 6 | fi << 3 | e << 2 | ((sn >> 8) & 3));
            dst[1] = (uint8_t)sn;
            pos = 2;
            if (segment) {
                dst[2] = (uint8_t)(lsf << 7 | ((so >> 8) & 0x7f));
                dst[3] = (uint8_t)so;
                pos = 4;
            }
        } else {
            // With a 16-bit SN the last-segment flag sits in the first byte, which leaves SO all
            // 16 bits. The 10-bit format above puts the flag in the top bit of a 15-bit SO field.
            dst[0] = (uint8_t)(0x80 | rf << 6 | fi << 3 | e << 2 | (segment ? lsf << 1 : 0));
            dst[1] = (uint8_t)(sn >> 8);
            dst[2] = (uint8_t)sn;
            pos = 3;
            if (segment) {
                dst[3] = (uint8_t)(so >> 8);
                dst[4] = (uint8_t)so;
                pos = 5;
            }
        }
    }
    // length indicators: distance from the previous boundary (or the start)
    RlcBitWriter w = {dst + pos, 0};
    uint32_t prev = (uint32_t)so;
    const bool li15 = s->config.tx_li_bits == 15;
    for (int i = 0; i < nb_bounds; i++) {
        uint32_t b = pdu->bounds[first_bound + i];
        uint32_t l = b - prev;
        TVK_ASSERT((l <= 2047 && s->config.tx_li_bits != 15) || (li15 && l <= 32767));
        // The E flag before each length says whether another indicator follows, so it is 0 on the
        // last one.
        rlc_put_bits(&w, i + 1 < nb_bounds ? 1 : 0, 1);
        rlc_put_bits(&w, l, li15 ? 15 : 11);
        prev = b;
    }
    // An odd number of 12-bit fields ends in mid-byte. Three of them take 36 bits and are padded
    // to 40, the 5 bytes that li_bytes(3) reports.
    if (w.pos & 7)
        rlc_put_bits(&w, 0, 8 - (w.pos & 7));
    pos += w.pos / 8;
    memcpy(dst + pos, pdu->data + so, (size_t)data_len);
    return pos + data_len;
}

// Writes the NR data header and returns its length in pos. The AM poll bit is left at 0.
static void
put_nr_header(RlcEntity *s, uint8_t *dst, int *pos, uint32_t sn, int si, int so)
{
    int p = 0;
    if (s->config.mode == RLC_UM) {
        if (s->config.tx_sn_bits == 6) {
            dst[p++] = (uint8_t)(si << 6 | (sn & 0x3f));
        } else {
            dst[p++] = (uint8_t)(si << 6 | ((sn >> 8) & 0xf));
            dst[p++] = (uint8_t)sn;
        }
    } else if (s->config.tx_sn_bits == 12) {
        dst[p++] = (uint8_t)(0x80 | si << 4 | ((sn >> 8) & 0xf));
        dst[p++] = (uint8_t)sn;
    } else {
        dst[p++] = (uint8_t)(0x80 | si << 4 | ((sn >> 16) & 3));
        dst[p++] = (uint8_t)(sn >> 8);
        dst[p++] = (uint8_t)sn;
    }
    // SO is present exactly when so is above 0. This agrees with the SI values 2 and 3 chosen by
    // build_pdu() and with the 2 bytes it adds to its header size.
    if (so > 0) {
        dst[p++] = (uint8_t)(so >> 8);
        dst[p++] = (uint8_t)so;
    }
    *pos = p;
}

// Encodes the bytes so..last of a record, last inclusive, into at most dst_size bytes. It returns
// the PDU size and stores the data bytes used in taken, which may be fewer than asked for, so the
// caller continues from so + taken. It returns -1 with taken at 0 if the range is empty or not
// even one byte fits.
int
build_pdu(RlcEntity *s, int *taken, uint8_t *dst, int dst_size, RlcTxPdu *pdu, int so, int last)
{
    const int end = (last == RLC_SO_END || last + 1 > pdu->data_len) ? pdu->data_len : last + 1;
    *taken = 0;
    if (so >= end)
        return -1;
    if (s->config.rat == RLC_RAT_NR) {
        int pos;
        // Same size rule as in build_pdu_from_packet_nr(), which may have chosen a length that
        // fits only with the 1-byte header.
        if (s->config.mode == RLC_UM && so == 0 && end == pdu->data_len &&
            dst_size >= 1 + pdu->data_len) {
            dst[0] = 0; // SI = 00: a whole SDU, no SN
            memcpy(dst + 1, pdu->data, (size_t)pdu->data_len);
            *taken = pdu->data_len;
            return 1 + pdu->data_len;
        }
        const int hdr = s->tx_hdr + (so > 0 ? 2 : 0);
        if (dst_size < hdr + 1)
            return -1;
        const int n = end - so < dst_size - hdr ? end - so : dst_size - hdr;
        // The last segment is judged by the length of the SDU, not by end. Resending bytes 20..49
        // of 100 gives SI 3, a middle segment; SI 2 would tell the receiver that the SDU ends at
        // byte 49.
        const bool first = so == 0, lastseg = so + n == pdu->data_len;
        const int si = first ? (lastseg ? 0 : 1) : (lastseg ? 2 : 3);
        put_nr_header(s, dst, &pos, pdu->sn, si, so);
        memcpy(dst + pos, pdu->data + so, (size_t)n);
        *taken = n;
        const int ret = pos + n, cur_len = hdr + n;
        TVK_ASSERT(ret == cur_len);
        return ret;
    }
    // The complete PDU fits, so it is written as first built, without SO. Boundaries at 0 and at
    // data_len are left out of the indicator count, just as they were for pdu_len.
    if (so == 0 && end == pdu->data_len && dst_size >= pdu->pdu_len) {
        const int fb = first_bound_above(pdu, 0);
        int nb = 0;
        while (fb + nb < pdu->nb_bounds && pdu->bounds[fb + nb] < (uint32_t)pdu->data_len)
            nb++;
        const int ret = build_pdu1(s, dst, pdu, 0, pdu->data_len, fb, nb, false);
        TVK_ASSERT(ret == pdu->pdu_len);
        *taken = pdu->data_len;
        return ret;
    }
    // a resegment (AM) or a UM PDU cut to the grant
    const int hdr = s->tx_hdr + (s->config.mode == RLC_AM ? 2 : 0);
    if (dst_size < hdr + 1)
        return -1;
    int lis = 0, nli = 0;
    // First guess without indicators; each one accepted in the loop takes room from the data and
    // can pull seg_end back.
    int seg_end = end < so + dst_size - hdr ? end : so + dst_size - hdr;
    const int fb = first_bound_above(pdu, so);
    uint32_t prev = (uint32_t)so;
    for (int i = fb; i < pdu->nb_bounds && pdu->bounds[i] < (uint32_t)seg_end; i++) {
        const int b = (int)pdu->bounds[i];
        const int c = li_cost(s, nli);
        // An indicator is worth adding only if a data byte still fits behind the boundary. With
        // dst_size 40, a 4-byte header and a boundary at 30, 4 + 2 + 30 = 36 is below 40, so the
        // segment runs to offset 34 and fills all 40 bytes.
        if ((int)(b - prev) <= li_limit(s) && hdr + lis + c + (b - so) < dst_size) {
            lis += c;
            nli++;
            prev = (uint32_t)b;
            const int room = so + dst_size - hdr - lis;
            seg_end = end < room ? end : room;
        } else {
            // Otherwise the segment stops at the boundary, which then needs no indicator. In the
            // same example with dst_size 36, the segment ends at 30 and the PDU takes 34 bytes.
            const int room = so + dst_size - hdr - lis;
            seg_end = b < room ? b : room;
            break;
        }
    }
    const int ret = build_pdu1(s, dst, pdu, so, seg_end - so, fb, nli, s->config.mode == RLC_AM);
    const int cur_len = hdr + lis + seg_end - so;
    TVK_ASSERT(ret == cur_len);
    *taken = seg_end - so;
    return ret;
}

// ---- trace ----

static void
log_status_nr(LogCtx *log, const uint8_t *d, int len, int sn_bits)
{
    uint32_t ack;
    int e1, pos;
    if (sn_bits == 12) {
        ack = (uint32_t)(d[0] & 0x0f) << 8 | d[1];
        e1 = d[2] >> 7;
    } else {
        // The 18-bit SN is spread over three bytes as 4 + 8 + 6 bits, with E1 in the bit after it.
        ack = (uint32_t)(d[0] & 0x0f) << 14 | (uint32_t)d[1] << 6 | d[2] >> 2;
        e1 = (d[2] >> 1) & 1;
    }
    pos = 3;
    lte_log_printf(log, "D/C=0 CPT=%d", (d[0] >> 4) & 7);
    lte_log_printf(log, " ACK_SN=%d\n", (int)ack);
    const int nb = sn_bits == 12 ? 2 : 3;
    // E1 announces another NACK entry, E2 an SO pair and E3 a range byte behind it. The length is
    // checked before each part is read, and each pass consumes bytes, so a cut-off PDU ends the
    // loop.
    while (e1) {
        if (pos + nb > len)
            goto eob;
        uint32_t nack;
        int e2, e3;
        if (sn_bits == 12) {
            nack = (uint32_t)d[pos] << 4 | d[pos + 1] >> 4;
            e1 = (d[pos + 1] >> 3) & 1;
            e2 = (d[pos + 1] >> 2) & 1;
            e3 = (d[pos + 1] >> 1) & 1;
        } else {
            nack = (uint32_t)d[pos] << 10 | (uint32_t)d[pos + 1] << 2 | d[pos + 2] >> 6;
            e1 = (d[pos + 2] >> 5) & 1;
            e2 = (d[pos + 2] >> 4) & 1;
            e3 = (d[pos + 2] >> 3) & 1;
        }
        pos += nb;
        lte_log_printf(log, "        NACK_SN=%d", (int)nack);
        if (e2) {
            if (pos + 4 > len) {
                lte_log_printf(log, "\n");
                goto eob;
            }
            int so_start = d[pos] << 8 | d[pos + 1], so_end = d[pos + 2] << 8 | d[pos + 3];
            pos += 4;
            if (so_end == 0xffff)
                lte_log_printf(log, " SO_START=%d SO_END=<END OF SDU>", so_start);
            else
                lte_log_printf(log, " SO_START=%d SO_END=%d", so_start, so_end);
        }
        if (e3) {
            if (pos + 1 > len) {
                lte_log_printf(log, "\n");
                goto eob;
            }
            lte_log_printf(log, " NACK_range=%d", d[pos++]);
        }
        lte_log_printf(log, "\n");
    }
    return;
eob:
    lte_log_printf(log, "        premature EOB\n");
}

// Prints an LTE STATUS PDU. It reads bit by bit because the entries are not byte aligned: with a
// 10-bit SN an entry takes 12 bits, or 42 with its SO pair.
static void
log_status_lte(LogCtx *log, const uint8_t *d, int len, int sn_bits)
{
    RlcBitReader r = {d, len * 8, 0, false};
    int dc = (int)rlc_get_bits(&r, 1);
    int cpt = (int)rlc_get_bits(&r, 3);
    uint32_t ack = rlc_get_bits(&r, sn_bits);
    int e1 = (int)rlc_get_bits(&r, 1);
    const int so_bits = sn_bits == 10 ? 15 : 16;
    const uint32_t so_all = (1u << so_bits) - 1;
    lte_log_printf(log, "D/C=%d CPT=%d", dc, cpt);
    lte_log_printf(log, " ACK_SN=%d\n", (int)ack);
    if (r.overrun)
        goto eob;
    while (e1) {
        uint32_t nack = rlc_get_bits(&r, sn_bits);
        e1 = (int)rlc_get_bits(&r, 1);
        int e2 = (int)rlc_get_bits(&r, 1);
        // A read past the end returns 0, so the flag is tested before the values are printed;
        // otherwise a made-up NACK_SN=0 could appear in the trace.
        if (r.overrun)
            goto eob;
        lte_log_printf(log, "        NACK_SN=%d", (int)nack);
        if (e2) {
            uint32_t a = rlc_get_bits(&r, so_bits), b = rlc_get_bits(&r, so_bits);
            if (r.overrun) {
                lte_log_printf(log, "\n");
                goto eob;
            }
            if (b == so_all)
                lte_log_printf(log, " SO_START=%d SO_END=<END OF PDU>", (int)a);
            else
                lte_log_printf(log, " SO_START=%d SO_END=%d", (int)a, (int)b);
        }
        lte_log_printf(log, "\n");
    }
    return;
eob:
    lte_log_printf(log, "        premature EOB\n");
}

// Prints one line for a data PDU and several for a STATUS. A nonzero dir selects the transmit SN
// length, zero the receive one.
void
rlc_log_pdu(RlcEntity *s, LogCtx *log, int dir, const uint8_t *d, int len)
{
    const int sn_bits = dir ? s->config.tx_sn_bits : s->config.rx_sn_bits;
    // Rounds down to the fixed header size: 5 and 6 bits give 1 byte, 10 and 12 give 2, 16 and 18
    // give 3.
    const int hdr = sn_bits ? (sn_bits + 8) / 8 : 0;
    if (sn_bits == 0)
        return; // transparent: no header
    const bool nr = s->config.rat == RLC_RAT_NR;
    const bool am = s->config.mode == RLC_AM;
    // Tested before the length check, because this header is a single byte even when the SN format
    // would need two.
    if (len >= 1 && nr && !am && (d[0] >> 6) == 0) {
        lte_log_printf(log, "SI=00\n");
        return;
    }
    if (len < hdr || len < 1) {
        lte_log_printf(log, "PDU too short (len=%d)\n", len);
        return;
    }
    // In AM the top bit is set on data PDUs; a clear bit means a control PDU, which is printed as
    // a STATUS.
    if (am && !(d[0] & 0x80)) {
        if (nr)
            log_status_nr(log, d, len, sn_bits);
        else
            log_status_lte(log, d, len, sn_bits);
        return;
    }
    if (nr) {
        // p is meaningful only in AM. In UM the same bit belongs to SI, so the UM lines do not
        // print it.
        int si, p = (d[0] >> 6) & 1;
        uint32_t sn;
        if (am) {
            si = (d[0] >> 4) & 3;
            sn = sn_bits == 12 ? (uint32_t)(d[0] & 0xf) << 8 | d[1]
                               : (uint32_t)(d[0] & 3) << 16 | (uint32_t)d[1] << 8 | d[2];
        } else {
            si = d[0] >> 6;
            sn = sn_bits == 6 ? d[0] & 0x3fu : (uint32_t)(d[0] & 0xf) << 8 | d[1];
        }
        // SI 2 and 3 are segments that do not start the SDU, and these carry an SO.
        const bool has_so = si >= 2;
        if (has_so && len < hdr + 2) {
            lte_log_printf(log, "PDU too short (len=%d)\n", len);
            return;
        }
        int so = has_so ? d[hdr] << 8 | d[hdr + 1] : 0;
        if (am) {
            if (has_so)
                lte_log_printf(log, "D/C=1 P=%d SI=%d%d SN=%d SO=%d\n", p, si >> 1, si & 1, (int)sn,
                               so);
            else
                lte_log_printf(log, "D/C=1 P=%d SI=%d%d SN=%d\n", p, si >> 1, si & 1, (int)sn);
        } else if (has_so) {
            lte_log_printf(log, "SI=%d%d SN=%d SO=%d\n", si >> 1, si & 1, (int)sn, so);
        } else {
            lte_log_printf(log, "SI=%d%d SN=%d\n", si >> 1, si & 1, (int)sn);
        }
        return;
    }
    if (!am) {
        int fi, e;
        uint32_t sn;
        if (sn_bits == 5) {
            fi = d[0] >> 6;
            e = (d[0] >> 5) & 1;
            sn = d[0] & 0x1f;
        } else {
            fi = (d[0] >> 3) & 3;
            e = (d[0] >> 2) & 1;
            sn = (uint32_t)(d[0] & 3) << 8 | d[1];
        }
        lte_log_printf(log, "FI=%d%d E=%d SN=%d\n", fi >> 1, fi & 1, e, (int)sn);
        return;
    }
    const int rf = (d[0] >> 6) & 1, p = (d[0] >> 5) & 1, fi = (d[0] >> 3) & 3, e = (d[0] >> 2) & 1;
    const uint32_t sn =
            sn_bits == 10 ? (uint32_t)(d[0] & 3) << 8 | d[1] : (uint32_t)d[1] << 8 | d[2];
    if (!rf) {
        lte_log_printf(log, "D/C=%d RF=%d P=%d FI=%d%d E=%d SN=%d\n", 1, rf, p, fi >> 1, fi & 1, e,
                       (int)sn);
        return;
    }
    if (len < hdr + 2) {
        lte_log_printf(log, "PDU too short (len=%d)\n", len);
        return;
    }
    // The mask removes the last-segment flag, which shares the byte with the 15-bit SO. The flag
    // is not printed.
    const int so = sn_bits == 10 ? (d[2] & 0x7f) << 8 | d[3] : d[3] << 8 | d[4];
    lte_log_printf(log, "D/C=%d RF=%d P=%d FI=%d%d E=%d SN=%d SO=%d\n", 1, rf, p, fi >> 1, fi & 1,
                   e, (int)sn, so);
}
