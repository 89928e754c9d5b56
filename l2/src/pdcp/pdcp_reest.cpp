// PDCP re-establishment (TS 36.323 5.2, TS 38.323 5.1.2), data recovery
// (TS 38.323 5.4), state moves between entities, SN STATUS TRANSFER values
// and handover data forwarding.
#include "pdcp_internal.h"

#include <string.h>

// Restarts the receive and transmit sides of a PDCP entity, moves its numbering and packets to
// another entity, and exports or imports the counts used at handover. Packets change lists by
// relinking, not by copying, and the tx_fifo totals also count the two retransmission lists, so
// moves that touch those lists must keep the totals in step. pdcp_take_state empties one entity
// into a PdcpState and pdcp_put_state pours that into another; pdcp_copy_state1 chains the two.
// The iteration and flush entry points run directly, or as jobs holding an entity reference when
// worker threads are in use.
static void
list_move_all(PdcpPktList *dst, PdcpPktList *src)
{
    list_splice_tail_init(&src->list, &dst->list);
    dst->count += src->count;
    dst->bytes += src->bytes;
    src->count = 0;
    src->bytes = 0;
}

// Sent-unacknowledged PDUs of one path go to its retransmission list.
static void
sent_to_retx(PdcpEntity *s, PdcpPktList *sent, PdcpPktList *retx)
{
    // Added before list_move_all zeroes the source counters. Two sent PDUs of 100 bytes raise the
    // totals by 2 and 200, although the FIFO's own list gains nothing.
    s->tx_fifo.count += sent->count;
    s->tx_fifo.bytes += sent->bytes;
    list_move_all(retx, sent);
}

// In NR the flag alone decides, whatever the bearer mode. Otherwise only a UM bearer can keep its
// contexts, so an LTE AM bearer has them reset on each re-establishment.
static bool
keep_rohc(const PdcpEntity *s, int flags)
{
    if (s->config.rat == PDCP_RAT_NR)
        return (flags & PDCP_REEST_KEEP_ROHC_NR) != 0;
    return s->config.mode == PDCP_MODE_DRB_RLC_UM && (flags & PDCP_REEST_KEEP_ROHC_LTE_UM);
}

void
pdcp_reestablish_rx(PdcpEntity *s, int reset, int flags)
{
    // Receive jobs must be finished before the numbering and the stored packets change under them.
    pdcp_wait_rx_jobs(s);
    const int mode = s->config.mode;
    ListHead out, dead;
    init_list_head(&out);
    init_list_head(&dead);
    pdcp_lock(s);
    if (s->config.rat == PDCP_RAT_NR) {
        bool reset_state = true;
        if (mode == PDCP_MODE_SRB) {
            pdcp_t_reordering_stop(s);
            // Stored SRB packets are thrown away, whereas the UM and AM reset case below hands
            // them to the upper layer.
            list_splice_tail_init(&s->rx_packets, &dead);
        } else if (mode == PDCP_MODE_DRB_RLC_UM || (mode == PDCP_MODE_DRB_RLC_AM && reset)) {
            pdcp_t_reordering_stop(s);
            list_splice_tail_init(&s->rx_packets, &out);
        } else if (mode == PDCP_MODE_DRB_RLC_AM) {
            // An AM bearer without reset goes on with the same COUNT values, so its stored packets
            // and receive variables stay.
            reset_state = false;
            if (s->decomp && !(flags & PDCP_REEST_KEEP_ROHC_NR)) {
                // The stored SDUs still need the old contexts.
                for (ListHead *e = s->rx_packets.next; e != &s->rx_packets;) {
                    PdcpPacket *p = pdcp_pkt_of_link(e);
                    // Gap entries hold no SDU, and packets already tried must not go through the
                    // decompressor twice.
                    if (!(p->flags & PDCP_PKT_GAP) && p->decomp == PDCP_DECOMP_NOT_TRIED)
                        pdcp_decompress_sdu(s, &p);
                    // The successor is read from p after the call, since pdcp_decompress_sdu takes
                    // the pointer's address and may leave a different packet in it.
                    e = p->buf.link.next;
                }
                pdcp_rx_rebuild_runs(s);
            }
        }
        if (reset_state) {
            // Reached only when rx_packets has been emptied, so no stored packet keeps a COUNT
            // from the old numbering.
            s->rx_next = s->rx_deliv = s->rx_reord = 0;
            s->rx_count_thres = pdcp_nr_threshold(s->config.rx_sn_bits);
        }
    } else if (mode == PDCP_MODE_SRB || mode == PDCP_MODE_DRB_RLC_UM || reset) {
        // LTE restarts its numbering here for SRB, UM or an explicit reset; an AM bearer without
        // reset keeps SN and HFN.
        s->next_rx_sn = 0;
        s->rx_hfn = 0;
        s->rx_count_thres = pdcp_lte_threshold(s->config.rx_sn_bits);
    }
    pdcp_unlock(s);
    while (!list_empty(&out)) {
        ListHead *e = out.next;
        // The lock is released by now, and the packets hang on a local list that other threads
        // cannot reach. Each one is unlinked before it is freed or delivered.
        list_del(e);
        PdcpPacket *p = pdcp_pkt_of_link(e);
        if (p->flags & PDCP_PKT_GAP)
            tvk_free(p);
        else
            pdcp_deliver_sdu(s, p);
    }
    pdcp_deliver_batch(s);
    pdcp_free_list_later(s, &dead);
    // Comes after the delivery loop, so any decompression still done there uses the old contexts.
    if (s->decomp && !keep_rohc(s, flags))
        rohc_decomp_reset(s->decomp);
}

// Merges the sent lists of both paths into one list in SN order, which requires each input to be
// in that order already. With 12 bits, heads 4095 and 1 differ by -2, so 4095 goes first despite
// the larger number.
static void
merge_sent_for_reset(PdcpEntity *s, ListHead *merged)
{
    PdcpPktList *a = &s->sent, *b = &s->paths.secondary.sent;
    int bits = s->config.tx_sn_bits;
    while (!list_empty(&a->list) || !list_empty(&b->list)) {
        PdcpPacket *pa = pdcp_pkt_list_first(&a->list);
        PdcpPacket *pb = pdcp_pkt_list_first(&b->list);
        PdcpPacket *p = !pb ? pa : !pa ? pb : (pdcp_sn_diff(pa->sn, pb->sn, bits) <= 0 ? pa : pb);
        list_del(&p->buf.link);
        // Numbering restarts after this, so the old SN must no longer count as assigned, nor the
        // packet as belonging to the secondary path.
        p->flags &= (uint8_t) ~(PDCP_PKT_SN_SET | PDCP_PKT_SECONDARY);
        list_add_tail(&p->buf.link, merged);
    }
    // The caller puts the merged packets into the FIFO list; their share of the totals is booked
    // here.
    s->tx_fifo.count += a->count + b->count;
    s->tx_fifo.bytes += a->bytes + b->bytes;
    a->count = b->count = 0;
    a->bytes = b->bytes = 0;
}

// An AM bearer without reset keeps its SNs and resends what was unacknowledged. With reset, those
// packets are queued again as unnumbered SDUs. Other modes drop them, and an SRB also drops
// everything still waiting, while UM keeps its queued SDUs.
void
pdcp_reestablish_tx(PdcpEntity *s, int reset, int flags)
{
    pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_NONE, "Reestablishment\n");
    pdcp_wait_tx_jobs(s);
    s->has_data = 0;
    s->paths.secondary.has_data = 0;
    const int mode = s->config.mode;
    ListHead dead;
    init_list_head(&dead);
    if (mode == PDCP_MODE_DRB_RLC_AM && !reset) {
        sent_to_retx(s, &s->sent, &s->retx_packets);
        sent_to_retx(s, &s->paths.secondary.sent, &s->paths.secondary.retx_packets);
        if (s->config.status_report_required)
            pdcp_set_status_report_pending(s);
    } else if (mode == PDCP_MODE_DRB_RLC_AM) {
        ListHead merged;
        init_list_head(&merged);
        merge_sent_for_reset(s, &merged);
        // In front of the SDUs still queued.
        list_splice_tail_init(&s->tx_fifo.list, &merged);
        // merged now holds the formerly sent packets followed by the queued ones, and the FIFO
        // list is empty. The counters need no change, because merge_sent_for_reset has already
        // raised them.
        list_splice_tail_init(&merged, &s->tx_fifo.list);
        pdcp_tx_reset_state(s);
    } else {
        list_splice_tail_init(&s->sent.list, &dead);
        list_splice_tail_init(&s->paths.secondary.sent.list, &dead);
        s->sent.count = s->paths.secondary.sent.count = 0;
        s->sent.bytes = s->paths.secondary.sent.bytes = 0;
        if (mode == PDCP_MODE_SRB) {
            list_splice_tail_init(&s->tx_fifo.list, &dead);
            list_splice_tail_init(&s->retx_packets.list, &dead);
            list_splice_tail_init(&s->paths.secondary.retx_packets.list, &dead);
            // Splicing emptied only the links; this clears the counters as well, which later
            // totals are computed from.
            pdcp_pkt_list_init(&s->retx_packets);
            pdcp_pkt_list_init(&s->paths.secondary.retx_packets);
            // Zero is right because the FIFO and both retransmission lists it covers have all been
            // dropped.
            s->tx_fifo.count = 0;
            s->tx_fifo.bytes = 0;
        } else {
            pdcp_kpi_tx_close(s);
        }
        pdcp_tx_reset_state(s);
    }
    pdcp_free_list_later(s, &dead);
    pdcp_update_has_data(s);
    if (s->comp && !keep_rohc(s, flags))
        rohc_comp_reset(s->comp);
}

// Does nothing for bearers other than AM. A nonzero primary resends the main path's unacknowledged
// PDUs, zero those of the secondary path. Unlike pdcp_reestablish_tx, it leaves the numbering and
// the compression contexts alone.
void
pdcp_reestablish_or_recover_am_drb(PdcpEntity *s, int primary)
{
    if (s->config.mode != PDCP_MODE_DRB_RLC_AM)
        return;
    pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_NONE, "Data recovery\n");
    if (primary)
        sent_to_retx(s, &s->sent, &s->retx_packets);
    else
        sent_to_retx(s, &s->paths.secondary.sent, &s->paths.secondary.retx_packets);
    if (s->config.status_report_required)
        pdcp_set_status_report_pending(s);
    pdcp_update_has_data(s);
}

/* ---- Moving the state ---- */

static uint32_t
lte_hfn_minus_one(uint32_t hfn, int bits)
{
    // For HFN 0 the subtraction wraps to all ones and the mask leaves the full threshold value, so
    // the result stays in range.
    return (hfn - 1) & pdcp_lte_threshold(bits);
}

// Returns a state the caller owns and must pass to pdcp_put_state or pdcp_state_free. If the
// allocation fails it returns null, with the entity's packets and numbering still in place.
PdcpState *
pdcp_take_state(PdcpEntity *s, int move_rohc)
{
    pdcp_wait_rx_jobs(s);
    pdcp_wait_tx_jobs(s);
    auto *st = tvk_new<PdcpState>();
    if (!st)
        return nullptr;
    pdcp_pkt_list_init(&st->retx[0]);
    pdcp_pkt_list_init(&st->retx[1]);
    pdcp_pkt_list_init(&st->queued);
    init_list_head(&st->rx_packets);
    const int tb = s->config.tx_sn_bits, rb = s->config.rx_sn_bits;
    pdcp_lock(s);
    // Only AM bearers carry their numbering over; for other modes just the packets, byte counts
    // and perhaps the ROHC contexts move.
    if (s->config.mode == PDCP_MODE_DRB_RLC_AM) {
        if (s->config.rat == PDCP_RAT_LTE) {
            st->tx_hfn = s->tx_hfn;
            st->next_tx_sn = s->next_tx_sn;
            st->rx_hfn = s->rx_hfn;
            st->next_rx_sn = s->next_rx_sn;
            st->last_submitted_sn = s->last_submitted_sn;
            st->tx_count_thres = lte_hfn_minus_one(s->tx_hfn, tb);
            st->rx_count_thres = lte_hfn_minus_one(s->rx_hfn, rb);
        } else {
            st->tx_next = s->tx_next;
            st->rx_next = s->rx_next;
            st->rx_deliv = s->rx_deliv;
            st->tx_count_thres = pdcp_nr_threshold(tb);
            st->rx_count_thres = pdcp_nr_threshold(rb);
        }
        // Unacknowledged PDUs enter the state as retransmissions, since the new entity has to send
        // them again.
        list_move_all(&st->retx[0], &s->sent);
        list_move_all(&st->retx[1], &s->paths.secondary.sent);
    }
    // The FIFO totals include the retransmission lists.
    PdcpPktList fifo_only = s->tx_fifo;
    // Must run before the retransmission lists are moved, which zeroes their counters. With a FIFO
    // total of 7, of which 2 and 1 are retransmissions, 4 packets are really queued.
    fifo_only.count -= s->retx_packets.count + s->paths.secondary.retx_packets.count;
    fifo_only.bytes -= s->retx_packets.bytes + s->paths.secondary.retx_packets.bytes;
    // Spliced by hand because list_move_all would also copy the inflated FIFO totals.
    list_splice_tail_init(&s->tx_fifo.list, &st->queued.list);
    st->queued.count = fifo_only.count;
    st->queued.bytes = fifo_only.bytes;
    list_move_all(&st->queued, &s->recv_status_report.tx_packets);
    list_move_all(&st->retx[0], &s->retx_packets);
    list_move_all(&st->retx[1], &s->paths.secondary.retx_packets);
    s->tx_fifo.count = 0;
    s->tx_fifo.bytes = 0;
    list_splice_tail_init(&s->rx_packets, &st->rx_packets);
    pdcp_unlock(s);
    if (move_rohc) {
        st->comp = s->comp;
        st->decomp = s->decomp;
        // Ownership passes to the state; clearing the pointers keeps the old entity from using or
        // freeing the contexts.
        s->comp = nullptr;
        s->decomp = nullptr;
    }
    st->kpi_tx_burst_bytes = s->kpi.tx_burst_bytes;
    st->rx_sdu_bytes = s->rx_sdu_bytes;
    st->tx_sdu_bytes = s->tx_sdu_bytes;
    s->kpi.idle = 1;
    s->kpi.tx_burst_bytes = 0;
    pdcp_update_has_data(s);
    return st;
}

// Disposes of a state that was not put into an entity, with all packets and contexts it still
// owns. Null is accepted.
void
pdcp_state_free(PdcpState *st)
{
    if (!st)
        return;
    ListHead dead;
    init_list_head(&dead);
    list_splice_tail_init(&st->retx[0].list, &dead);
    list_splice_tail_init(&st->retx[1].list, &dead);
    list_splice_tail_init(&st->queued.list, &dead);
    list_splice_tail_init(&st->rx_packets, &dead);
    while (!list_empty(&dead)) {
        ListHead *e = dead.next;
        list_del(e);
        tvk_free(pdcp_pkt_of_link(e));
    }
    rohc_comp_free(st->comp);
    rohc_decomp_free(st->decomp);
    tvk_free(st);
}

// Consumes the state: whatever the entity does not take over is freed, and st is invalid
// afterwards. The rat, mode and SN sizes must match those of the source, which pdcp_copy_state1
// asserts.
void
pdcp_put_state(PdcpState *st, PdcpEntity *s, int no_status_report)
{
    pdcp_lock(s);
    if (s->config.mode == PDCP_MODE_DRB_RLC_AM) {
        if (s->config.rat == PDCP_RAT_LTE) {
            s->tx_hfn = st->tx_hfn;
            s->next_tx_sn = st->next_tx_sn;
            s->rx_hfn = st->rx_hfn;
            s->next_rx_sn = st->next_rx_sn;
            s->last_submitted_sn = st->last_submitted_sn;
        } else {
            s->tx_next = st->tx_next;
            s->rx_next = st->rx_next;
            s->rx_deliv = st->rx_deliv;
            // pdcp_take_state does not save this value, so it starts afresh.
            s->rx_reord = 0;
        }
        s->tx_count_thres = st->tx_count_thres;
        s->rx_count_thres = st->rx_count_thres;
    }
    // Mirrors the subtraction in pdcp_take_state. With 5 retransmissions and 4 queued SDUs, this
    // adds 5 and the move of the queued list adds 4, giving the FIFO a total of 9.
    s->tx_fifo.count += st->retx[0].count + st->retx[1].count;
    s->tx_fifo.bytes += st->retx[0].bytes + st->retx[1].bytes;
    list_move_all(&s->retx_packets, &st->retx[0]);
    list_move_all(&s->paths.secondary.retx_packets, &st->retx[1]);
    list_move_all(&s->tx_fifo, &st->queued);
    list_splice_tail_init(&st->rx_packets, &s->rx_packets);
    // The packets were spliced in without pdcp_rx_insert, so the run bookkeeping has to be made
    // anew from the list.
    pdcp_rx_rebuild_runs(s);
    pdcp_unlock(s);
    if (s->config.mode == PDCP_MODE_DRB_RLC_AM && s->config.status_report_required &&
        !no_status_report)
        pdcp_set_status_report_pending(s);
    if (st->comp) {
        // The moved compressor replaces an existing one only. An entity without a compressor does
        // not gain one this way, and the moved context is freed.
        if (s->comp) {
            rohc_comp_free(s->comp);
            s->comp = st->comp;
        } else {
            rohc_comp_free(st->comp);
        }
    }
    if (st->decomp) {
        if (s->decomp) {
            rohc_decomp_free(s->decomp);
            // The context still names the source entity here; feedback must reach the entity that
            // now owns it.
            st->decomp->cfg.feedback_opaque = s;
            s->decomp = st->decomp;
        } else {
            rohc_decomp_free(st->decomp);
        }
    }
    if (s->decomp)
        s->decomp->cfg.feedback_opaque = s;
    s->kpi.idle = 1;
    s->kpi.tx_burst_bytes = 0;
    // Added rather than assigned, so bytes this entity has already counted are kept.
    s->rx_sdu_bytes += st->rx_sdu_bytes;
    s->tx_sdu_bytes += st->tx_sdu_bytes;
    // The moved SDUs need a discard timer in this entity. It is started only if discard is
    // configured, the FIFO holds something and no timer is already running.
    if (s->config.discard_timer != 0 && !list_empty(&s->tx_fifo.list) &&
        !lte_timer_is_active(&s->discard_timer))
        lte_timer_start(&s->discard_timer, pdcp_now(s) + s->discard_period);
    tvk_free(st);
    pdcp_update_has_data(s);
}

// Moves rather than copies: the source loses its packets, and its ROHC contexts if move_rohc is
// set. If no state can be allocated, both entities keep their packets and numbering.
void
pdcp_copy_state1(PdcpEntity *dst, PdcpEntity *src, int no_status_report, int move_rohc)
{
    TVK_ASSERT(dst->config.rat == src->config.rat);
    TVK_ASSERT(dst->config.mode == src->config.mode);
    // SNs and the HFN split are carried over unchanged, so they only keep their meaning with equal
    // SN sizes.
    TVK_ASSERT(dst->config.tx_sn_bits == src->config.tx_sn_bits);
    TVK_ASSERT(dst->config.rx_sn_bits == src->config.rx_sn_bits);
    TVK_ASSERT(dst->config.mode != PDCP_MODE_SRB);
    pdcp_log(src, LOG_LEVEL_DEBUG, PDCP_DIR_NONE, "copy state: source\n");
    pdcp_log(dst, LOG_LEVEL_DEBUG, PDCP_DIR_NONE, "copy state: destination\n");
    PdcpState *st = pdcp_take_state(src, move_rohc);
    if (!st)
        return;
    pdcp_put_state(st, dst, no_status_report);
    pdcp_update_has_data(dst);
}

// Appends the queued SDUs to the caller's list, which then owns them. With allow_pending zero, the
// caller states that no retransmission or held-back packet exists.
void
pdcp_get_tx_pdus(PdcpEntity *s, ListHead *list, int allow_pending)
{
    if (!allow_pending) {
        TVK_ASSERT(list_empty(&s->recv_status_report.tx_packets.list));
        TVK_ASSERT(list_empty(&s->retx_packets.list));
        TVK_ASSERT(list_empty(&s->paths.secondary.retx_packets.list));
    }
    list_splice_tail_init(&s->tx_fifo.list, list);
    // Not set to zero, because the retransmission lists stay behind and are still part of the
    // totals. A total of 7 including 3 retransmissions drops to 3.
    s->tx_fifo.count = s->retx_packets.count + s->paths.secondary.retx_packets.count;
    s->tx_fifo.bytes = s->retx_packets.bytes + s->paths.secondary.retx_packets.bytes;
    pdcp_update_has_data(s);
}

/* ---- SN STATUS TRANSFER ---- */

void
pdcp_get_status(PdcpEntity *s, PdcpSnStatus *st)
{
    TVK_ASSERT(s->config.mode == PDCP_MODE_DRB_RLC_AM);
    pdcp_wait_rx_jobs(s);
    pdcp_wait_tx_jobs(s);
    const int tb = s->config.tx_sn_bits, rb = s->config.rx_sn_bits;
    st->tx_sn_bits = (uint8_t)tb;
    st->rx_sn_bits = (uint8_t)rb;
    // Room for one bit per possible SN: 512 octets for 12 bits, 32768 for 18 bits.
    int octets = (1 << rb) / 8;
    auto *bm = static_cast<uint8_t *>(tvk_malloc((size_t)octets));
    pdcp_lock(s);
    // Without memory for the bitmap the counts are still reported, just with an empty bitmap.
    int n = bm ? pdcp_build_status_bitmap(s, bm, octets) : 0;
    if (s->config.rat == PDCP_RAT_NR) {
        st->dl_count = s->tx_next;
        st->ul_count = s->rx_deliv;
    } else {
        // COUNT is the HFN above the SN bits. With 12 bits, HFN 2 and SN 5 give 2 * 4096 + 5 =
        // 8197.
        st->dl_count = (s->tx_hfn << tb) | s->next_tx_sn;
        // In the starting state last_submitted_sn equals the mask. Adding one to it would report
        // 4096 for 12 bits though nothing has arrived, so that state is recognised and reported as
        // 0.
        bool received =
                s->next_rx_sn != 0 || s->rx_hfn != 0 || s->last_submitted_sn != s->rx_sn_mask;
        st->ul_count = received ? ((s->rx_hfn << rb) | s->last_submitted_sn) + 1 : 0;
    }
    pdcp_unlock(s);
    if (n == 0) {
        tvk_free(bm);
        st->bitmap = nullptr;
        st->bitmap_len = 0;
    } else {
        // The caller now owns the bitmap. Its length is given in bits, always a multiple of 8
        // here.
        st->bitmap = bm;
        st->bitmap_len = n * 8;
    }
}

void
pdcp_set_status(PdcpEntity *s, const PdcpSnStatus *st)
{
    TVK_ASSERT(s->config.mode == PDCP_MODE_DRB_RLC_AM);
    const int tb = s->config.tx_sn_bits, rb = s->config.rx_sn_bits;
    ListHead dead;
    init_list_head(&dead);
    pdcp_lock(s);
    if (s->config.rat == PDCP_RAT_NR) {
        s->tx_next = st->dl_count;
        // Both variables start at the first missing COUNT; rx_next then grows with the held
        // packets below.
        s->rx_deliv = s->rx_next = st->ul_count;
        s->tx_count_thres = pdcp_nr_threshold(tb);
        s->rx_count_thres = pdcp_nr_threshold(rb);
        // SDUs forwarded before the status arrived get their COUNT anew.
        ListHead held;
        init_list_head(&held);
        // Taken off the list first, because each packet must be inserted again under its new
        // COUNT.
        list_splice_tail_init(&s->rx_packets, &held);
        while (!list_empty(&held)) {
            ListHead *e = held.next;
            list_del(e);
            PdcpPacket *p = pdcp_pkt_of_link(e);
            p->count = pdcp_nr_rcvd_count(s, p->sn, s->rx_deliv);
            // Packets below the window, and those pdcp_rx_insert refuses, are collected for
            // freeing. With ul_count 100, a held 99 is dropped, while 101 is stored and lifts
            // rx_next to 102.
            if (p->count < s->rx_deliv || !pdcp_rx_insert(s, p))
                list_add_tail(&p->buf.link, &dead);
            else if (p->count >= s->rx_next)
                s->rx_next = p->count + 1;
        }
    } else {
        s->next_tx_sn = st->dl_count & s->tx_sn_mask;
        s->tx_hfn = st->dl_count >> tb;
        s->tx_count_thres = lte_hfn_minus_one(s->tx_hfn, tb);
        s->next_rx_sn = st->ul_count & s->rx_sn_mask;
        // The last SN delivered lies one before the first missing one. For ul_count 0 this wraps
        // to the mask, the same starting state that pdcp_get_status recognises.
        s->last_submitted_sn = (st->ul_count - 1) & s->rx_sn_mask;
        s->rx_hfn = st->ul_count >> rb;
        s->rx_count_thres = lte_hfn_minus_one(s->rx_hfn, rb);
    }
    pdcp_unlock(s);
    pdcp_free_list_later(s, &dead);
    // Bitmap positions follow the SN size, so a report from an entity with another size is not
    // used.
    if (s->config.status_report_required && st->rx_sn_bits == rb) {
        pdcp_set_status_report_pending(s);
        int bits = st->bitmap ? st->bitmap_len : 0;
        int octets = (bits + 7) / 8;
        if (octets > 0) {
            // The entity keeps its own copy, and the caller's bitmap remains the caller's.
            s->rx_status = static_cast<uint8_t *>(tvk_malloc((size_t)octets));
            if (s->rx_status) {
                memcpy(s->rx_status, st->bitmap, (size_t)octets);
                // Clears the unused low bits of the last octet. For 13 bits there are 2 octets,
                // and 0xff00 >> 5 cut to eight bits is 0xf8, keeping the top five.
                if (bits & 7)
                    s->rx_status[octets - 1] &= (uint8_t)(0xff00 >> (bits & 7));
                s->rx_status_len = octets;
            }
        }
        pdcp_update_has_data(s);
    }
}

/* ---- Iteration and forwarding ---- */

typedef struct PdcpForeachJob {
    PdcpEntity *s;
    PdcpForeachFn *cb;
    PdcpForeachDoneFn *done;
    // Freed with tvk_free after the iteration, so it must come from that allocator and the done
    // callback must not free it.
    void *opaque;
    // Zero makes the transmit iteration report -1 in place of the SN; the receive iteration does
    // not look at it.
    int with_sn;
} PdcpForeachJob;

static int
rqi_flag(const PdcpEntity *s, const PdcpPacket *p)
{
    // The length check keeps an empty packet from being read.
    return (s->config.sdap_header & 1) && p->buf.len >= 1 && ((p->buf.data[0] >> 6) & 1);
}

static void
foreach_tx(PdcpForeachJob *j)
{
    PdcpEntity *s = j->s;
    const int sn18 = s->config.tx_sn_bits == 18;
    const int bits = s->config.tx_sn_bits;
    // The numbered SDUs in SN order: the sent ones of both paths and those
    // a re-establishment or data recovery moved back for retransmission
    // (each list is in SN order; the earliest head goes first).
    ListHead *heads[4] = {&s->sent.list, &s->paths.secondary.sent.list, &s->retx_packets.list,
                          &s->paths.secondary.retx_packets.list};
    ListHead *cur[4];
    for (int i = 0; i < 4; i++)
        cur[i] = heads[i]->next;
    for (;;) {
        int best = -1;
        // Picks the earliest head by serial comparison, so order survives a wrap: with 12 bits,
        // 4094 is chosen before 1. On equal SNs the list earlier in the array wins.
        for (int i = 0; i < 4; i++) {
            if (cur[i] == heads[i])
                continue;
            if (best < 0 || pdcp_sn_diff(pdcp_pkt_of_link(cur[i])->sn,
                                         pdcp_pkt_of_link(cur[best])->sn, bits) < 0)
                best = i;
        }
        if (best < 0)
            break;
        PdcpPacket *p = pdcp_pkt_of_link(cur[best]);
        // Only the cursor advances; the packet stays in its list and still belongs to the entity.
        cur[best] = cur[best]->next;
        j->cb(j->opaque, &p->buf, j->with_sn ? (int64_t)p->sn : -1, sn18, rqi_flag(s, p));
    }
    ListHead *lists[2] = {&s->tx_fifo.list, &s->recv_status_report.tx_packets.list};
    for (ListHead *l : lists) {
        // The next link is read after the callback, so the callback must leave the packet linked.
        for (ListHead *e = l->next; e != l; e = e->next) {
            PdcpPacket *p = pdcp_pkt_of_link(e);
            int64_t sn = (j->with_sn && (p->flags & PDCP_PKT_SN_SET)) ? (int64_t)p->sn : -1;
            j->cb(j->opaque, &p->buf, sn, sn18, rqi_flag(s, p));
        }
    }
    if (j->done)
        j->done(j->opaque);
    tvk_free(j->opaque);
}

static void
foreach_rx(PdcpForeachJob *j)
{
    PdcpEntity *s = j->s;
    // With out-of-order delivery no stored packet is reported, yet done still runs and opaque is
    // still freed.
    if (!s->config.out_of_order_delivery) {
        pdcp_lock(s);
        for (ListHead *e = s->rx_packets.next; e != &s->rx_packets; e = e->next) {
            PdcpPacket *p = pdcp_pkt_of_link(e);
            // The callback runs with the entity locked and must not try to take the same lock.
            if (!(p->flags & PDCP_PKT_GAP))
                j->cb(j->opaque, &p->buf, (int64_t)p->sn, s->config.rx_sn_bits == 18, 0);
        }
        pdcp_unlock(s);
    }
    if (j->done)
        j->done(j->opaque);
    tvk_free(j->opaque);
}

static void
foreach_tx_job(DsuJob *, void *opaque, int)
{
    auto *j = static_cast<PdcpForeachJob *>(opaque);
    foreach_tx(j);
    // Saved before j is freed. The reference is dropped last, as it may be the one keeping the
    // entity alive.
    PdcpEntity *s = j->s;
    tvk_free(j);
    pdcp_ref_put(s);
}

static void
foreach_rx_job(DsuJob *, void *opaque, int)
{
    auto *j = static_cast<PdcpForeachJob *>(opaque);
    foreach_rx(j);
    PdcpEntity *s = j->s;
    tvk_free(j);
    pdcp_ref_put(s);
}

static void
run_foreach(PdcpEntity *s, DsuJobList *list, DsuJobFn *fn, void (*direct)(PdcpForeachJob *),
            PdcpForeachFn *cb, PdcpForeachDoneFn *done, void *opaque, int with_sn)
{
    PdcpForeachJob local{s, cb, done, opaque, with_sn};
    // Running at once lets the request live on the stack, as it is finished before this returns.
    if (!pdcp_is_threaded(s)) {
        direct(&local);
        return;
    }
    auto *j = tvk_new<PdcpForeachJob>();
    if (!j) {
        // Without memory for a job, the already queued ones are waited for first, so this
        // iteration still runs after them.
        dsu_job_list_wait(list, 0);
        direct(&local);
        return;
    }
    *j = local;
    // Taken before queueing, since a worker may run the job and drop the reference straight away.
    pdcp_ref_get(s);
    dsu_job_list_add1(list, nullptr, fn, j, DSU_JOB_PRIO_NORMAL);
}

void
pdcp_foreach_tx_packet(PdcpEntity *s, PdcpForeachFn *cb, PdcpForeachDoneFn *done, void *opaque,
                       int with_sn)
{
    run_foreach(s, &s->tx_jobs, foreach_tx_job, foreach_tx, cb, done, opaque, with_sn);
}

void
pdcp_foreach_rx_packet(PdcpEntity *s, PdcpForeachFn *cb, PdcpForeachDoneFn *done, void *opaque)
{
    run_foreach(s, &s->rx_jobs, foreach_rx_job, foreach_rx, cb, done, opaque, 0);
}

// Takes ownership of the buffer: an oversized or duplicate SDU is freed, any other is stored in
// the receive list until delivery or a flush.
void
pdcp_forward_rx_packet(PdcpEntity *s, PacketBuf *pb, uint32_t sn)
{
    if (pb->len > s->config.sdu_max_len) {
        pdcp_packet_free(pb);
        return;
    }
    PdcpPacket *p = pdcp_pkt(pb);
    p->sn = sn & s->rx_sn_mask;
    p->flags = 0;
    p->decomp = PDCP_DECOMP_DONE; // a forwarded SDU is already decompressed
    pb->link.next = pb->link.prev = nullptr;
    bool dup = false;
    pdcp_lock(s);
    if (s->config.rat == PDCP_RAT_NR) {
        // Based on the current rx_deliv; a status arriving later makes pdcp_set_status work the
        // COUNT out again.
        p->count = pdcp_nr_rcvd_count(s, p->sn, s->rx_deliv);
        dup = p->count < s->rx_deliv || !pdcp_rx_insert(s, p);
        if (!dup && p->count >= s->rx_next)
            s->rx_next = p->count + 1;
    } else {
        // COUNT from the window around Next_PDCP_RX_SN.
        int bits = s->config.rx_sn_bits;
        // The NR window function is reused with the next expected COUNT as its reference; with 12
        // bits, HFN 1 and SN 3 that is 4099.
        uint32_t ref = (s->rx_hfn << bits) | s->next_rx_sn;
        p->count = pdcp_nr_rcvd_count(s, p->sn, ref);
        dup = !pdcp_rx_insert(s, p);
    }
    pdcp_unlock(s);
    if (dup) {
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "duplicate SDU SN=%d\n", (int)p->sn);
        // Freed only after the log line, which still reads the SN.
        tvk_free(p);
    }
}

static void
flush_forwarded(PdcpEntity *s)
{
    ListHead dead;
    init_list_head(&dead);
    pdcp_lock(s);
    // Detached under the lock and freed after it is released, so the freeing does not hold up
    // other users of the entity.
    list_splice_tail_init(&s->rx_packets, &dead);
    pdcp_unlock(s);
    while (!list_empty(&dead)) {
        ListHead *e = dead.next;
        list_del(e);
        tvk_free(pdcp_pkt_of_link(e));
    }
}

static void
flush_forwarded_job(DsuJob *, void *opaque, int)
{
    auto *s = static_cast<PdcpEntity *>(opaque);
    flush_forwarded(s);
    pdcp_ref_put(s);
}

void
pdcp_flush_forwarded(PdcpEntity *s)
{
    if (!pdcp_is_threaded(s)) {
        flush_forwarded(s);
        return;
    }
    // The entity itself is the job's argument, so nothing needs allocating; the reference keeps it
    // alive until flush_forwarded_job has run.
    pdcp_ref_get(s);
    dsu_job_list_add1(&s->rx_jobs, nullptr, flush_forwarded_job, s, DSU_JOB_PRIO_NORMAL);
}
