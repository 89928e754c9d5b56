// Downlink MAC PDU builder (TS 36.321 and TS 38.321 clause 6.1.2) and the
// logical-channel queries of the schedulers.
#include "mac_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

/* ---- Bearer walk ---- */

static bool
dl_bucket_exhausted(RbBucket *b)
{
    // The refill comes first so that credit earned since the last call counts. A level of exactly
    // 0 is still usable; only a debt exhausts the bucket.
    rb_bucket_refill(b, rb_clock_now(b->clock));
    return b->level < 0;
}

// A bearer takes part in scheduling only if it is not suspended and has data that may be sent in
// the present AMBR state.
static bool
rb_counts(Rb *rb, bool ambr_exhausted)
{
    return !(rb->state & RB_STATE_SUSPENDED) && rb_has_data(rb, ambr_exhausted);
}

// First pass: the bearer's prioritised bit rate is not used up yet (level
// as it stands, no refill).
static bool
pbr_open(const Rb *rb)
{
    return rb->pbr_mode == RB_PBR_INFINITY || (rb->pbr_mode == RB_PBR_BUCKET && rb->pbr.level >= 0);
}

// Position of the bearer walk while one PDU is filled. A null rb means that nothing is left to
// serve. The AMBR state is sampled once at the start, so charges made during the PDU do not change
// which bearers count.
struct DlWalk {
    Rbs *r;
    Rb *rb;
    int pass; ///< 1: bearers within their PBR; 2: any bearer with data
    bool ambr_exhausted;
};

static void
walk_start(DlWalk *w, Rbs *r)
{
    w->r = r;
    w->rb = nullptr;
    w->pass = 0;
    w->ambr_exhausted = dl_bucket_exhausted(&r->dl_ambr);
    Rb *first = nullptr;
    // Takes the first bearer with data that is within its PBR. If there is none, the first bearer
    // with data is served in pass 2 directly. Bearers without a PBR never open pass 1.
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (!rb_counts(rb, w->ambr_exhausted))
            continue;
        if (!first)
            first = rb;
        bool open = rb->pbr_mode == RB_PBR_INFINITY;
        if (rb->pbr_mode == RB_PBR_BUCKET)
            open = !dl_bucket_exhausted(&rb->pbr);
        if (open) {
            w->rb = rb;
            w->pass = 1;
            return;
        }
    }
    if (first) {
        w->rb = first;
        w->pass = 2;
    }
}

// The bearer to serve after w->rb; null at the end of the second pass.
static Rb *
walk_next(DlWalk *w)
{
    Rb *rb = w->rb;
    // The same bearer is kept while it has data; in pass 1 it must also not have driven its PBR
    // bucket below 0.
    if (rb_counts(rb, w->ambr_exhausted) &&
        !(w->pass == 1 && rb->pbr_mode == RB_PBR_BUCKET && rb->pbr.level < 0))
        return rb;
    for (Rb *from = rb->next;;) {
        for (Rb *x = from; x; x = x->next) {
            if (!rb_counts(x, w->ambr_exhausted))
                continue;
            if (w->pass == 1 && !pbr_open(x))
                continue;
            return x;
        }
        if (w->pass != 1)
            return nullptr;
        // Pass 1 has reached the end of the list, so the search restarts at the head without the
        // PBR condition. A bearer that used up its PBR earlier in this PDU can be served again
        // here.
        w->pass = 2;
        from = w->r->rb_list;
    }
}

// Takes one RLC PDU of at most @p room bytes from the walk's bearer into
// @p dst and charges the buckets. @return its length, or <= 0 for none.
static int
take_rlc_pdu(DlWalk *w, uint8_t *dst, int room, MacDlPduReq *req)
{
    Rb *rb = w->rb;
    if (!rb->rlc.entity || room <= 0)
        return -1;
    int nd = 0, poll = 0;
    int m = rlc_get_pdu(rb->rlc.entity, dst, room, &nd, &poll);
    if (m <= 0)
        return m;
    rb_log_rlc_pdu(rb, 1, dst, m);
    Rbs *r = w->r;
    // Only new data of DRBs without their own MBR handling is charged to the AMBR.
    if (rb->type == RB_TYPE_DRB && !rb->mbr_enabled && nd) {
        rb_bucket_refill(&r->dl_ambr, rb_clock_now(r->dl_ambr.clock));
        rb_bucket_charge(&r->dl_ambr, m);
    }
    // Data sent in pass 2 goes beyond the prioritised rate and is not charged to the PBR bucket.
    if (w->pass == 1 && rb->pbr_mode == RB_PBR_BUCKET) {
        rb_bucket_refill(&rb->pbr, rb_clock_now(rb->pbr.clock));
        rb_bucket_charge(&rb->pbr, m);
    }
    req->new_data_sent |= (uint8_t)(nd != 0);
    req->poll_sent |= (uint8_t)(poll != 0);
    return m;
}

static void
print_dl_pdu(Rbs *r, const uint8_t *buf, int n, int cell)
{
    LogCtx *log = r->init.log;
    if (!mac_log_on(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG))
        return;
    if (r->rat == MAC_RAT_NR) {
        // The type of the first bearer alone decides whether the PDU is printed as broadcast
        // traffic.
        const bool mtch = r->rb_list && r->rb_list->type == RB_TYPE_MRB;
        mac_print_pdu_nr(log, r, mtch ? MAC_PDU_KIND_MTCH : MAC_PDU_KIND_DL, buf, n, cell);
    } else {
        lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        lte_log_set_ids(log, (int)r->init.log_id, 0, cell);
        mac_print_pdu_lte(log, buf, n, MAC_PDU_KIND_DL, r->nb_iot, 0);
        lte_log_stop(log);
    }
}

// Replaces whatever was built with a PDU of pure padding: LCID 63 in NR or 31 in LTE, then zeros.
// The sent flags are cleared because control elements may have been marked as sent before the
// failure.
static void
fail_pdu(Rbs *r, uint8_t *buf, int n, MacDlPduReq *req)
{
    if (n > 0) {
        buf[0] = r->rat == MAC_RAT_NR ? 0x3f : 0x1f;
        memset(buf + 1, 0, (size_t)n - 1);
    }
    print_dl_pdu(r, buf, n, req->log_cell);
    req->new_data_sent = req->poll_sent = req->scell_ad_sent = 0;
    req->ta_sent = req->koffset_sent = 0;
}

/* ---- NR ---- */

#define NR_L_MAX 65535

// Room for a subPDU's payload behind its subheader of 2 or 3 bytes.
static int
nr_sdu_room(int remaining)
{
    // Up to 257 remaining bytes a 2-byte subheader leaves at most 255, which a one-byte L can
    // hold. At 258 the 3-byte form is reserved and also leaves 255.
    int room = remaining > 257 ? remaining - 3 : remaining - 2;
    return room > NR_L_MAX ? NR_L_MAX : room;
}

// Writes the subheader of a payload of @p m bytes that was placed @p gap
// bytes after @p p (2 or 3), moving it down when a short L field suffices.
// @return the subPDU's length.
static int
nr_put_subpdu(uint8_t *p, int gap, int lcid, int m)
{
    TVK_ASSERT(m <= NR_L_MAX);
    // A payload below 256 bytes uses the short form even if 3 bytes were reserved. 300 bytes need
    // the long form, with L octets 0x01 and 0x2c. A gap of 2 is valid only for payloads under 256
    // bytes, as nr_sdu_room ensures.
    if (m < 256) {
        if (gap == 3)
            memmove(p + 2, p + 3, (size_t)m);
        p[0] = (uint8_t)lcid;
        p[1] = (uint8_t)m;
        return 2 + m;
    }
    p[0] = (uint8_t)(0x40 | lcid);
    p[1] = (uint8_t)(m >> 8);
    p[2] = (uint8_t)m;
    return 3 + m;
}

// Fills the PDU front to back: control elements, then either CCCH or bearer data, then padding.
// Returns false if a requested control element does not fit or the CCCH PDU cannot be taken; the
// caller then discards the contents.
static bool
build_nr(Rbs *r, uint8_t *buf, int n, MacDlPduReq *req, bool *cri_sent)
{
    int pos = 0;
    uint8_t cri[6];
    if (rbs_ue_cri_pending(r, cri)) {
        if (n - pos < 7)
            return false;
        buf[pos++] = 62;
        memcpy(buf + pos, cri, 6);
        pos += 6;
        *cri_sent = true;
    }
    if (req->scell_ad) {
        const uint32_t m = req->scell_ad_mask;
        // A mask that fits in one octet takes 2 bytes in all; a wider one takes 5, with the lowest
        // octet first.
        if (m < 256) {
            if (n - pos < 2)
                return false;
            buf[pos++] = 58;
            buf[pos++] = (uint8_t)m;
        } else {
            if (n - pos < 5)
                return false;
            buf[pos++] = 57;
            for (int i = 0; i < 4; i++)
                buf[pos++] = (uint8_t)(m >> (8 * i));
        }
        req->scell_ad_sent = 1;
    }
    if (req->ta_command != -1) {
        if (n - pos < 2)
            return false;
        buf[pos++] = 61;
        buf[pos++] = (uint8_t)req->ta_command;
        req->ta_sent = 1;
    }
    if (req->koffset != -1) {
        if (n - pos < 3)
            return false;
        buf[pos++] = 34;
        buf[pos++] = 230;
        buf[pos++] = (uint8_t)req->koffset;
        req->koffset_sent = 1;
    }
    // At least 3 bytes are needed: a 2-byte subheader and one byte of payload.
    if (n - pos > 2) {
        // A pending CCCH message takes the data part alone; bearers wait for a later PDU.
        if (rbs_ccch_pending(r)) {
            const int remaining = n - pos;
            const int gap = remaining > 257 ? 3 : 2;
            int m = rbs_ccch_pop(r, buf + pos + gap, nr_sdu_room(remaining));
            if (m < 0)
                return false;
            pos += nr_put_subpdu(buf + pos, gap, 0, m);
        } else {
            DlWalk w;
            walk_start(&w, r);
            while (w.rb && n - pos > 2) {
                const int remaining = n - pos;
                const int gap = remaining > 257 ? 3 : 2;
                int m = take_rlc_pdu(&w, buf + pos + gap, nr_sdu_room(remaining), req);
                // When RLC has nothing that fits, the walk stops and the rest becomes padding.
                if (m <= 0)
                    break;
                pos += nr_put_subpdu(buf + pos, gap, w.rb->lcid, m);
                w.rb = walk_next(&w);
            }
        }
    }
    // One padding subheader covers all the remaining bytes; a PDU that is exactly full has none.
    if (pos < n) {
        buf[pos] = 63;
        memset(buf + pos + 1, 0, (size_t)(n - pos - 1));
    }
    return true;
}

/* ---- LTE ---- */

#define LTE_MAX_ENTRIES 16

// Collects entries first and lets mac_pdu_mux lay them out, since LTE puts all subheaders ahead of
// the payloads. The entries only point at cri, ad, ta, koff and the scratch buffer, so these must
// stay valid until the mux call.
static bool
build_lte(Rbs *r, uint8_t *buf, int n, MacDlPduReq *req, bool *cri_sent)
{
    MacPduEntry e[LTE_MAX_ENTRIES];
    int count = 0, reserved = 0;
    uint8_t cri[6], ad[4], ta, koff;
    if (rbs_ue_cri_pending(r, cri)) {
        e[count++] = MacPduEntry{28, 0, 6, cri};
        // Each reservation covers a one-byte subheader and the payload, here 1 + 6.
        reserved += 7;
        *cri_sent = true;
    }
    if (req->scell_ad) {
        const uint32_t m = req->scell_ad_mask;
        for (int i = 0; i < 4; i++)
            ad[i] = (uint8_t)(m >> (8 * i));
        if (m < 256) {
            e[count++] = MacPduEntry{27, 0, 1, ad};
            reserved += 2;
        } else {
            e[count++] = MacPduEntry{24, 0, 4, ad};
            reserved += 5;
        }
        req->scell_ad_sent = 1;
    }
    if (req->ta_command != -1) {
        ta = (uint8_t)req->ta_command;
        e[count++] = MacPduEntry{29, 0, 1, &ta};
        reserved += 2;
        req->ta_sent = 1;
    }
    if (req->koffset != -1) {
        koff = (uint8_t)req->koffset;
        e[count++] = MacPduEntry{15, 0, 1, &koff};
        reserved += 2;
        req->koffset_sent = 1;
    }
    const bool ccch = rbs_ccch_pending(r);
    DlWalk w{};
    if (!ccch)
        walk_start(&w, r);
    int room = n - reserved;
    // Data is placed behind the element payloads; the encoder copies it.
    uint8_t *data = buf + n;
    int data_len = 0;
    uint8_t *scratch = nullptr;
    if (ccch || w.rb) {
        const bool first_ext = !ccch && w.rb->lcid >= 32;
        // The last subheader carries no L field, so the first data entry costs 1 byte, or 2 with
        // an extended LCID.
        room -= first_ext ? 2 : 1;
        if (room <= 0)
            return false;
        scratch = static_cast<uint8_t *>(tvk_malloc((size_t)room));
        if (!scratch)
            return false;
        data = scratch;
        if (ccch) {
            int m = rbs_ccch_pop(r, data, room);
            if (m < 0) {
                mac_rbs_log(r, LOG_LEVEL_DEBUG, "Error in CCCH PDU (avail_len=%d)", room);
                tvk_free(scratch);
                return false;
            }
            e[count++] = MacPduEntry{0, 0, m, data};
            data_len = m;
        } else {
            // An RLC PDU above the largest L field could only go last.
            const int l_max = (r->mac_flags & MAC_FLAG_L16) ? 0xffff : 0x7fff;
            while (count < LTE_MAX_ENTRIES) {
                int limit = room > l_max ? l_max : room;
                int m = take_rlc_pdu(&w, data + data_len, limit, req);
                if (m <= 0)
                    break;
                Rb *cur = w.rb;
                e[count++] = MacPduEntry{cur->lcid, (uint8_t)(cur->lcid >= 32), m, data + data_len};
                data_len += m;
                w.rb = walk_next(&w);
                if (!w.rb)
                    break;
                // Another entry costs its own subheader plus the L field that the previous entry
                // now needs. After 200 bytes, with a normal LCID next, that is 1 + 2 = 3; after
                // 100 bytes it is 2. Adding needs at least 3 payload bytes beyond this.
                int t = 2 + (w.rb->lcid >= 32) + (m > 127);
                if (room - m < t + 3)
                    break;
                room -= m + t;
            }
        }
    } else if (room < 0) {
        mac_rbs_log(r, LOG_LEVEL_DEBUG, "Not enough space in control MAC PDU");
        return false;
    }
    int ret = mac_pdu_mux(buf, n, e, count, MAC_PDU_FORMAT_DLSCH, r->mac_flags & MAC_FLAG_L16);
    // The scratch buffer may go only after the multiplexer has copied the data out.
    tvk_free(scratch);
    if (ret < 0) {
        mac_rbs_log(r, LOG_LEVEL_DEBUG, "encode error");
        return false;
    }
    return true;
}

// Builds one downlink PDU of n bytes in buf and reports in req what it carries. A negative n is
// treated as 0. The bearer rotation runs only after a successful build.
void
mac_build_dl_pdu(Rbs *r, uint8_t *buf, int n, MacDlPduReq *req)
{
    req->new_data_sent = req->poll_sent = req->scell_ad_sent = 0;
    req->ta_sent = req->koffset_sent = 0;
    if (n < 0)
        n = 0;
    bool cri_sent = false;
    bool ok = r->rat == MAC_RAT_NR ? build_nr(r, buf, n, req, &cri_sent)
                                   : build_lte(r, buf, n, req, &cri_sent);
    if (!ok) {
        // The identity stays pending: the next PDU carries it.
        if (r->rat == MAC_RAT_NR)
            mac_rbs_log(r, LOG_LEVEL_DEBUG, "Not enough space in MAC PDU");
        fail_pdu(r, buf, n, req);
        return;
    }
    // Clearing is left until the whole PDU has been built, so a failure cannot lose the contention
    // resolution identity.
    if (cri_sent)
        rbs_clear_ue_cri(r);
    print_dl_pdu(r, buf, n, req->log_cell);
    rbs_rotate_equal_priority(r);
}

void
add_logical_channels_nr(Rbs *r, uint8_t *buf, int len, int ta_index, MacDlPduReq *req)
{
    TVK_ASSERT(r->rat == MAC_RAT_NR);
    // The command octet: TAG identity 0 in the two high bits.
    req->ta_command = ta_index >= 0 && ta_index <= 63 ? ta_index : -1;
    mac_build_dl_pdu(r, buf, len, req);
}

/* ---- Scheduler queries ---- */

int
rbs_has_pending_data(Rbs *r)
{
    // Looks at PDCP queues only, or at the packet count of bearers without PDCP. Bearers marked
    // for resume are passed over.
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (rb->mark_resume)
            continue;
        if (rb->no_pdcp ? rb->pdcp.no_entity.tx_count != 0
                        : rb->pdcp.entity && pdcp_has_data(rb->pdcp.entity->entity))
            return 1;
    }
    return 0;
}

int
rbs_select_lc(Rbs *r, int ignore_ambr, int filter)
{
    uint32_t mask = r->lc_has_data;
    if (!mask)
        return -1;
    // With the AMBR used up, only channels flagged in lc_status or exempt from the AMBR remain.
    if (!ignore_ambr && dl_bucket_exhausted(&r->dl_ambr))
        mask &= r->lc_status | r->lc_ambr_exempt;
    if (filter == 1)
        mask &= ~r->lc_activity;
    else if (filter == 2)
        mask &= r->lc_activity;
    // This test also protects the next step, as __builtin_clz is undefined for 0.
    if (!mask)
        return -1;
    // Channel index 0 is the top bit, so the earliest list position wins: mask 0x50000000 gives
    // index 1.
    const int index = __builtin_clz(mask);
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->lc_index == index)
            return rb->lcid;
    return -1;
}

uint8_t
rbs_min_lc_priority(Rbs *r)
{
    // Returned unchanged when no active channel has a lower value.
    int best = RB_LCG_PRIO_NONE;
    for (int i = 0; i < RB_LC_MAX; i++)
        if ((r->lc_activity & (1u << (31 - i))) && r->lc_priority[i] < best)
            best = r->lc_priority[i];
    return (uint8_t)best;
}

int
rbs_get_tx_buffer_size(Rbs *r, int with_headers)
{
    const bool exhausted = dl_bucket_exhausted(&r->dl_ambr);
    const bool f2 = r->mac_flags & MAC_FLAG_L16;
    int64_t sum = 0, hdr = 0;
    int c_last = 0;
    for (Rb *rb = r->rb_list; rb; rb = rb->next) {
        if (!rb->rlc.entity)
            continue;
        int s = 0;
        int64_t d = rlc_get_buffer_size(rb->rlc.entity, with_headers, &s);
        // With the AMBR used up, a non-SRB bearer without its own MBR counts only the part
        // reported in s.
        if (exhausted && rb->type != RB_TYPE_SRB && !rb->mbr_enabled)
            d = s;
        if (d <= 0)
            continue;
        sum += d;
        if (r->rat == MAC_RAT_NR) {
            hdr += d > 255 ? 3 : 2;
            // If s is just a part of d, the bearer is taken to need two PDUs, hence a second
            // subheader.
            if (s > 0 && s < d)
                hdr += s > 255 ? 3 : 2;
            continue;
        }
        const bool ext = rb->lcid >= 32;
        int c;
        if (s == 0 || s >= d) {
            c = d > 32767 && f2 ? 3 : d < 128 ? 1 : 2;
            // c is the size of the L field; the subheader adds one byte, or two with an extended
            // LCID.
            hdr += ext ? c + 2 : c + 1;
        } else {
            c = d - s < 128 ? 1 : 2;
            if (s > 32767 && f2) {
                hdr += 4;
                if (d - s > 32767)
                    c = 3;
            } else {
                hdr += s > 127 ? 3 : 2;
                if (f2 && d - s > 32767)
                    c = 3;
            }
            // Two subheaders are counted here, so an extended LCID adds a byte to each of them.
            hdr += ext ? c + 3 : c + 1;
        }
        c_last = c;
    }
    if (with_headers) {
        sum += hdr;
        // The last LTE subheader has no L field, so its size is taken off again. One bearer with
        // 200 bytes and a normal LCID gives 200 + 3 - 2 = 201.
        if (r->rat != MAC_RAT_NR)
            sum -= c_last;
    }
    // Room for the contention resolution element, 1 + 6 bytes. The null argument only asks whether
    // it is pending.
    if (r->rat == MAC_RAT_NR && rbs_ue_cri_pending(r, nullptr))
        sum += 7;
    return sum > 0x7fffffff ? 0x7fffffff : (int)sum;
}

int
rbs_rlc_idle(Rbs *r)
{
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->rlc.entity && rlc_is_busy(rb->rlc.entity))
            return 0;
    return 1;
}

// Moves the first bearer of each equal-priority run to the end of that run, so A B C of one
// priority become B C A and take turns over successive PDUs. A run starts at a non-SRB bearer; an
// SRB is stepped over.
void
rbs_rotate_equal_priority(Rbs *r)
{
    bool moved = false;
    Rb **pp = &r->rb_list;
    while (*pp) {
        Rb *rb = *pp;
        if (rb->type != RB_TYPE_SRB && rb->next && rb->next->priority == rb->priority) {
            Rb *last = rb->next;
            while (last->next && last->next->priority == rb->priority)
                last = last->next;
            *pp = rb->next;
            rb->next = last->next;
            last->next = rb;
            // Continues behind the moved bearer, so that each run is rotated once per call.
            pp = &rb->next;
            moved = true;
        } else {
            pp = &rb->next;
        }
    }
    // Channel indexes follow list positions.
    if (moved)
        rbs_update_lc_bits(r);
}
