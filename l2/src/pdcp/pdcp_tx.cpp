// PDCP transmit side: the SDU FIFO, PDU building (numbering, ROHC, integrity,
// ciphering), status reports (TS 36.323 6.2.6, TS 38.323 6.2.3.1) and the
// discard timer (TS 36.323 5.4, TS 38.323 5.3).
#include "pdcp_internal.h"

#include "libcutils/cutils.h"

#include <string.h>

// Carries SDUs from the upper layer to RLC: pdcp_tx_sdu queues them, pdcp_build_pdu numbers,
// protects and hands out one PDU per call, and pdcp_ack_pdu frees the packet once RLC lets go of
// it. A packet moves from tx_fifo, or from a retransmission list, to the sent list of the leg that
// took it. The count and bytes of tx_fifo also cover both retransmission lists, so removal from
// any of these must go through fifo_remove. While a status report job runs, new SDUs wait on a
// separate queue and no data PDU is built.
void
pdcp_tx_reset_state(PdcpEntity *s)
{
    s->tx_hfn = 0;
    s->next_tx_sn = 0;
    s->tx_next = 0;
    // The threshold is in the unit that advance_tx_state compares with it: the HFN for LTE, the
    // full COUNT for NR.
    s->tx_count_thres = s->config.rat == PDCP_RAT_LTE ? pdcp_lte_threshold(s->config.tx_sn_bits)
                                                      : pdcp_nr_threshold(s->config.tx_sn_bits);
}

void
pdcp_set_status_report_pending(PdcpEntity *s)
{
    s->status_report_pending = 1;
    // Dropping a saved bitmap makes build_status_report describe the live receive state instead.
    tvk_free(s->rx_status);
    s->rx_status = nullptr;
    s->rx_status_len = 0;
}

/* ---- Queueing ---- */

static void
fifo_remove(PdcpEntity *s, PdcpPktList *owner, PdcpPacket *p)
{
    list_del(&p->buf.link);
    if (owner) {
        owner->count--;
        owner->bytes -= p->q_len;
    }
    // Packets on a retransmission list are counted in tx_fifo as well, so their removal lowers
    // both totals; the job queue has totals of its own. For a packet on tx_fifo itself the owner
    // must be null, or its length would be subtracted twice.
    if (owner != &s->recv_status_report.tx_packets) {
        s->tx_fifo.count--;
        s->tx_fifo.bytes -= p->q_len;
    }
}

// Takes ownership of the packet whatever the result: 1 means queued, 0 means dropped and freed. A
// negative sn leaves the numbering to pdcp_build_pdu.
int
pdcp_tx_sdu(PdcpEntity *s, PacketBuf *pb, int64_t sn, int unciphered, int32_t tag)
{
    PdcpPacket *p = pdcp_pkt(pb);
    int len = pb->len;
    bool in_job = s->recv_status_report.jobs > 0;
    // During a job the limit applies to the bytes saved for the job plus those that arrived since,
    // so the job does not open extra room.
    auto current = [&]() -> int64_t {
        return in_job ? s->recv_status_report.saved_fifo_bytes +
                                s->recv_status_report.tx_packets.bytes
                      : s->tx_fifo.bytes;
    };
    if (len > s->config.sdu_max_len) {
        pdcp_log(s, LOG_LEVEL_DEBUG, PDCP_DIR_TX, "dropped packet (oversize %d)\n", len);
        pdcp_packet_free(pb);
        return 0;
    }
    // An MRB makes room by evicting its oldest packets, the other modes refuse the new one. With a
    // limit of 10000, three queued packets of 3000 and a new one of 1500, the sum 10500 is too
    // large; one eviction brings it to 7500 and the packet fits.
    while (current() + len > s->config.tx_fifo_size) {
        if (s->config.mode == PDCP_MODE_MRB && !in_job && !list_empty(&s->tx_fifo.list)) {
            PdcpPacket *old = pdcp_pkt_list_first(&s->tx_fifo.list);
            pdcp_log(s, LOG_LEVEL_DEBUG, PDCP_DIR_TX,
                     "dropped oldest packet (TX FIFO full %d/%d)\n", old->q_len, (int)current());
            fifo_remove(s, nullptr, old);
            tvk_free(old);
            continue;
        }
        pdcp_log(s, LOG_LEVEL_DEBUG, PDCP_DIR_TX, "dropped packet (TX FIFO full %d/%d)\n", len,
                 (int)current());
        pdcp_packet_free(pb);
        return 0;
    }
    p->flags = 0;
    // SRB protection is decided on entry, not when the PDU is built. A message queued before
    // security was activated therefore still goes out unprotected if the keys arrive while it
    // waits.
    if (s->config.mode == PDCP_MODE_SRB) {
        if (!s->integrity)
            p->flags |= PDCP_PKT_NO_INTEGRITY;
        if (unciphered || !s->cipher)
            p->flags |= PDCP_PKT_NO_CIPHER;
    }
    if (sn >= 0) {
        p->flags |= PDCP_PKT_SN_SET;
        // An MRB keeps the whole value because pdcp_build_pdu uses it directly as the COUNT.
        // Elsewhere just the SN bits are kept and count_of_sn recovers the HFN.
        p->sn = s->config.mode == PDCP_MODE_MRB ? (uint32_t)sn : (uint32_t)sn & s->tx_sn_mask;
    }
    p->tag = tag;
    // Byte accounting uses this copy of the length from here to the release, so additions and
    // subtractions match.
    p->q_len = len;
    ListHead *target = in_job ? &s->recv_status_report.tx_packets.list : &s->tx_fifo.list;
    if (s->config.discard_timer != 0) {
        p->q_time = pdcp_now(s);
        // This test must come before the packet is linked in. Later arrivals need no start of
        // their own, since pdcp_discard_check re-arms the timer while its queue is not empty.
        if (list_empty(target) && !lte_timer_is_active(&s->discard_timer))
            lte_timer_start(&s->discard_timer, pdcp_now(s) + s->discard_period);
    }
    list_add_tail(&pb->link, target);
    if (in_job) {
        s->recv_status_report.tx_packets.count++;
        s->recv_status_report.tx_packets.bytes += len;
    } else {
        s->tx_fifo.count++;
        s->tx_fifo.bytes += len;
    }
    pdcp_update_has_data(s);
    return 1;
}

// Queued SDUs are hidden while a job runs, as pdcp_build_pdu would refuse them; a pending status
// report still counts.
int
pdcp_has_data(PdcpEntity *s)
{
    if (s->recv_status_report.jobs == 0 && s->tx_fifo.count > 0)
        return 1;
    return s->status_report_pending;
}

int64_t
pdcp_get_queued_bytes(PdcpEntity *s, int32_t *count)
{
    int64_t extra = s->status_report_pending ? PDCP_STATUS_REPORT_BYTES : 0;
    if (s->recv_status_report.jobs == 0 && s->tx_fifo.count > 0) {
        *count = s->tx_fifo.count;
        // Header and MAC-I are added per SDU: three SDUs totalling 300 bytes with a 2-byte header
        // and MAC-I give 300 + 3 * 6 = 318. A pending report adds its estimate to the bytes but
        // not to the count.
        return s->tx_fifo.bytes +
               (int64_t)s->tx_fifo.count * (s->tx_h_len + (s->config.maci_present ? 4 : 0)) + extra;
    }
    *count = 0;
    return extra;
}

/* ---- Status report ---- */

int
pdcp_build_status_bitmap(PdcpEntity *s, uint8_t *out, int capacity)
{
    // Bit 0, the top bit of the first byte, stands for the packet right after the first missing
    // one. The result is the number of bytes up to the last set bit, 0 when none is set.
    if (capacity <= 0)
        return 0;
    memset(out, 0, (size_t)capacity);
    int64_t limit = (int64_t)capacity * 8;
    int64_t highest = -1;
    if (s->config.rat == PDCP_RAT_LTE) {
        TVK_ASSERT(s->config.rx_sn_bits == 12 || s->config.rx_sn_bits == 15 ||
                   s->config.rx_sn_bits == 18);
        uint32_t fms = (s->last_submitted_sn + 1) & s->rx_sn_mask;
        for (ListHead *e = s->rx_packets.next; e != &s->rx_packets; e = e->next) {
            PdcpPacket *p = pdcp_pkt_of_link(e);
            // The masked subtraction survives SN wrap: with 12 bits and fms 4095, SN 1 gives
            // position 1. With fms 100, SN 103 gives position 2 and sets 0x20 in byte 0.
            int64_t pos = (int64_t)((p->sn - fms - 1) & s->rx_sn_mask);
            // Stopping here relies on rx_packets being in ascending order from fms.
            if (pos >= limit)
                break;
            out[pos >> 3] |= (uint8_t)(0x80 >> (pos & 7));
            if (pos > highest)
                highest = pos;
        }
    } else {
        // Gap markers count as received: their COUNTs need no retransmission.
        uint32_t fmc = s->rx_deliv;
        for (ListHead *e = s->rx_packets.next; e != &s->rx_packets; e = e->next) {
            PdcpPacket *p = pdcp_pkt_of_link(e);
            if (p->count <= fmc)
                continue;
            int64_t pos = (int64_t)(p->count - fmc - 1);
            if (pos >= limit)
                break;
            out[pos >> 3] |= (uint8_t)(0x80 >> (pos & 7));
            // No maximum is needed: the list is in COUNT order, so the last position written is
            // the highest.
            highest = pos;
        }
    }
    // Rounds the highest position up to whole bytes: 7 gives 1 byte, 8 gives 2.
    return highest < 0 ? 0 : (int)((highest + 8) / 8);
}

// Builds the status report into @p buf under the entity mutex. @return length
static int
build_status_report(PdcpEntity *s, uint8_t *buf)
{
    int hl;
    bool bitmap = true;
    // The top bit of the first byte stays 0, unlike the 0x80 that write_header sets in data PDUs.
    // A 12-bit fms of 0x123 is sent as 0x01 0x23.
    if (s->config.rat == PDCP_RAT_LTE) {
        uint32_t fms = (s->last_submitted_sn + 1) & s->rx_sn_mask;
        if (s->config.rx_sn_bits == 12) {
            buf[0] = (uint8_t)((fms >> 8) & 0x0f);
            buf[1] = (uint8_t)fms;
            hl = 2;
        } else if (s->config.rx_sn_bits == 15) {
            buf[0] = 0;
            buf[1] = (uint8_t)((fms >> 8) & 0x7f);
            buf[2] = (uint8_t)fms;
            hl = 3;
        } else {
            buf[0] = (uint8_t)((fms >> 16) & 0x03);
            buf[1] = (uint8_t)(fms >> 8);
            buf[2] = (uint8_t)fms;
            hl = 3;
        }
    } else {
        TVK_ASSERT(s->config.rx_sn_bits == 12 || s->config.rx_sn_bits == 18);
        buf[0] = 0;
        uint32_t fmc = s->rx_deliv;
        buf[1] = (uint8_t)(fmc >> 24);
        buf[2] = (uint8_t)(fmc >> 16);
        buf[3] = (uint8_t)(fmc >> 8);
        buf[4] = (uint8_t)fmc;
        hl = 5;
        // When delivery has caught up with reception there is nothing beyond the first missing
        // COUNT to report, and the header alone is sent.
        bitmap = s->rx_deliv < s->rx_next;
    }
    int cap = s->config.sdu_max_len - hl;
    // A saved bitmap takes precedence over the live list and serves one report. It is cut to the
    // space left, then trailing zero bytes are dropped, since they would confirm nothing.
    if (s->rx_status) {
        int n = s->rx_status_len < cap ? s->rx_status_len : cap;
        while (n > 0 && s->rx_status[n - 1] == 0)
            n--;
        if (n > 0)
            memcpy(buf + hl, s->rx_status, (size_t)n);
        tvk_free(s->rx_status);
        s->rx_status = nullptr;
        s->rx_status_len = 0;
        return hl + n;
    }
    if (!bitmap)
        return hl;
    return hl + pdcp_build_status_bitmap(s, buf + hl, cap);
}

// Drops the queued SDUs that the peer confirms, so they are not sent again. Reports that are too
// short for their header, or for a mode other than RLC AM, are ignored.
void
pdcp_apply_status_report(PdcpEntity *s, const uint8_t *d, int len)
{
    if (s->config.mode != PDCP_MODE_DRB_RLC_AM)
        return;
    int bits = s->config.tx_sn_bits;
    uint32_t fms;
    int hl;
    if (s->config.rat == PDCP_RAT_LTE) {
        if (bits == 12 && len >= 2) {
            fms = ((uint32_t)(d[0] & 0x0f) << 8) | d[1];
            hl = 2;
        } else if (bits == 15 && len >= 3) {
            fms = ((uint32_t)(d[1] & 0x7f) << 8) | d[2];
            hl = 3;
        } else if (bits == 18 && len >= 3) {
            fms = ((uint32_t)(d[0] & 0x03) << 16) | ((uint32_t)d[1] << 8) | d[2];
            hl = 3;
        } else {
            return;
        }
    } else {
        if (len < 5)
            return;
        // The NR report carries a full COUNT, but the queued packets hold SNs, so just the SN part
        // is compared.
        fms = (((uint32_t)d[1] << 24) | ((uint32_t)d[2] << 16) | ((uint32_t)d[3] << 8) | d[4]) &
              s->tx_sn_mask;
        hl = 5;
    }
    const uint8_t *bm = d + hl;
    int32_t nbits = (len - hl) * 8;
    PdcpPktList *lists[3] = {&s->retx_packets, &s->paths.secondary.retx_packets, &s->tx_fifo};
    for (PdcpPktList *l : lists) {
        ListHead *e = l->list.next;
        while (e != &l->list) {
            PdcpPacket *p = pdcp_pkt_of_link(e);
            // Saved first, because the packet that holds the link may be freed below.
            ListHead *next = e->next;
            // A packet without SN was never sent, so neither it nor those queued behind it can be
            // confirmed.
            if (!(p->flags & PDCP_PKT_SN_SET))
                break;
            // The signed distance copes with SN wrap. Negative means older than the first missing
            // SDU and therefore received; zero is the missing SDU itself, which must stay.
            int32_t dd = pdcp_sn_diff(p->sn, fms, bits);
            bool drop;
            if (dd < 0) {
                drop = true;
            } else if (dd == 0) {
                drop = false;
            } else if (dd > nbits) {
                // Past the bitmap the peer has said nothing, and the ascending order puts the rest
                // of this list there too.
                break;
            } else {
                int b = dd - 1;
                // Same bit order as in pdcp_build_status_bitmap: a distance of 3 gives b = 2,
                // which is mask 0x20 of the first byte.
                drop = (bm[b >> 3] >> (7 - (b & 7))) & 1;
            }
            if (drop) {
                fifo_remove(s, l == &s->tx_fifo ? nullptr : l, p);
                tvk_free(p);
            }
            e = next;
        }
    }
}

/* ---- Building PDUs ---- */

static void
write_header(const PdcpEntity *s, uint8_t *out, uint32_t sn)
{
    // SRB headers leave the upper bits clear: one byte with a 5-bit SN for LTE, two bytes with a
    // 12-bit SN for NR.
    if (s->config.mode == PDCP_MODE_SRB) {
        if (s->config.rat == PDCP_RAT_LTE) {
            out[0] = (uint8_t)(sn & 0x1f);
        } else {
            out[0] = (uint8_t)((sn >> 8) & 0x0f);
            out[1] = (uint8_t)sn;
        }
        return;
    }
    // The SN goes out high bits first behind the 0x80 flag: a 12-bit SN of 0x5A3 becomes 0x85
    // 0xA3. The bytes written here have to agree with tx_h_len, which places the payload.
    switch (s->config.tx_sn_bits) {
    case 7:
        out[0] = (uint8_t)(0x80 | sn);
        break;
    case 12:
    case 15:
        out[0] = (uint8_t)(0x80 | (sn >> 8));
        out[1] = (uint8_t)sn;
        break;
    default:
        out[0] = (uint8_t)(0x80 | (sn >> 16));
        out[1] = (uint8_t)(sn >> 8);
        out[2] = (uint8_t)sn;
        break;
    }
}

// COUNT of a packet that already has its SN.
static uint32_t
count_of_sn(const PdcpEntity *s, uint32_t sn)
{
    int bits = s->config.tx_sn_bits;
    if (s->config.rat == PDCP_RAT_LTE) {
        // A numbered packet is older than the next SN, so an SN that is not below it belongs to
        // the previous HFN. With 12 bits, HFN 3 and next SN 5, SN 4 has HFN 3, while SN 4000 has
        // HFN 2 and COUNT 12192.
        uint32_t hfn = sn < s->next_tx_sn ? s->tx_hfn : s->tx_hfn - 1;
        return (hfn << bits) | sn;
    }
    uint32_t hfn = s->tx_next >> bits;
    uint32_t cur = s->tx_next & s->tx_sn_mask;
    if (sn >= cur)
        hfn--;
    return (hfn << bits) | sn;
}

// Takes the COUNT of a new SDU (the TX state advances).
static void
advance_tx_state(PdcpEntity *s)
{
    if (s->config.rat == PDCP_RAT_LTE) {
        s->next_tx_sn++;
        if (s->next_tx_sn > s->tx_sn_mask) {
            s->next_tx_sn = 0;
            s->tx_hfn++;
            // LTE checks the threshold when the HFN steps, NR after each COUNT.
            pdcp_check_count_wrap(s, s->tx_hfn, s->tx_count_thres);
        }
    } else {
        s->tx_next++;
        pdcp_check_count_wrap(s, s->tx_next, s->tx_count_thres);
    }
}

// Reads the next COUNT without consuming it. The state advances later, so an SDU dropped by
// compression or by the SDU hook leaves no gap in the numbering.
static uint32_t
next_count(const PdcpEntity *s)
{
    if (s->config.rat == PDCP_RAT_LTE)
        return (s->tx_hfn << s->config.tx_sn_bits) | s->next_tx_sn;
    return s->tx_next;
}

// Returns the PDU length, or 0 when there is nothing to send. The data lies in the buffer of the
// calling leg or inside the packet itself; the ack handle must later go to pdcp_ack_pdu.
int
pdcp_build_pdu(PdcpEntity *s, uint8_t **data, uintptr_t *ack, int primary)
{
    uint8_t *buf = primary ? s->pdu_buf : s->paths.secondary.pdu_buf;
    const PdcpConfig &c = s->config;
    *data = nullptr;
    *ack = 0;
    if (!buf)
        return 0;
    const bool nr = c.rat == PDCP_RAT_NR;
    // The report goes ahead of data and is sent even during a job. Its ack handle stays 0, as no
    // packet stands behind it. If the hook swallows it, the call goes on to data.
    if (s->status_report_pending) {
        s->status_report_pending = 0;
        pdcp_lock(s);
        int n = build_status_report(s, buf);
        pdcp_unlock(s);
        n = pdcp_hook_modify(s, nr ? TVK_HOOK_NR_PDCP_PDU : TVK_HOOK_LTE_PDCP_PDU, buf, n,
                             c.sdu_max_len, 0);
        if (n > 0) {
            *data = buf;
            pdcp_update_has_data(s);
            pdcp_log_pdu(s, PDCP_DIR_TX, buf, n);
            return n;
        }
    }
    if (s->recv_status_report.jobs > 0) {
        pdcp_update_has_data(s);
        return 0;
    }
    const bool modify_hook = c.hook && c.hook->modify;
    const int h_len = s->tx_h_len;
    const int bits = c.tx_sn_bits;
    const uint8_t bearer = (uint8_t)(c.rb_id - 1);
    // A UE gives 0 and a base station 1, so both ends use the same direction value for one link.
    const uint8_t direction = (uint8_t)(c.is_ue ^ 1);
    for (;;) {
        // This count includes the retransmission lists, so zero means that all three are empty.
        if (s->tx_fifo.count == 0)
            break;
        PdcpPacket *r1 = pdcp_pkt_list_first(&s->retx_packets.list);
        PdcpPacket *r2 = pdcp_pkt_list_first(&s->paths.secondary.retx_packets.list);
        PdcpPktList *owner = nullptr;
        PdcpPacket *p;
        if (r1 && r2) {
            // Retransmissions go before new SDUs, the older SN first across both legs. With 12
            // bits, 4094 goes before 2, as the distance is -4.
            bool first = pdcp_sn_diff(r1->sn, r2->sn, bits) <= 0;
            p = first ? r1 : r2;
            owner = first ? &s->retx_packets : &s->paths.secondary.retx_packets;
        } else if (r1) {
            p = r1;
            owner = &s->retx_packets;
        } else if (r2) {
            p = r2;
            owner = &s->paths.secondary.retx_packets;
        } else {
            p = pdcp_pkt_list_first(&s->tx_fifo.list);
        }
        if (!p) {
            // Counts out of step with the lists: nothing is really queued.
            s->tx_fifo.count = 0;
            s->tx_fifo.bytes = 0;
            break;
        }
        bool new_sdu = !(p->flags & PDCP_PKT_SN_SET);
        uint32_t count;
        if (!new_sdu)
            count = c.mode == PDCP_MODE_MRB ? p->sn : count_of_sn(s, p->sn);
        else
            count = next_count(s);
        uint32_t sn = count & s->tx_sn_mask;

        const uint8_t *sdu = p->buf.data;
        int sdu_len = p->buf.len;
        bool cipher_on = s->cipher && !(p->flags & PDCP_PKT_NO_CIPHER);
        bool maci = c.maci_present;
        int headroom = (int)(p->buf.data - p->base);
        // The copy is avoided when nothing will rewrite the SDU: the header goes into the headroom
        // and the MAC-I behind the data. With a cipher, compressor or hook the output needs its
        // own buffer, so the stored SDU stays intact for a retransmission.
        bool in_place = !modify_hook && !s->cipher && !s->comp && headroom >= h_len &&
                        (!maci || p->buf.capacity - sdu_len >= 4);
        uint8_t *out = in_place ? p->buf.data - h_len : buf;
        write_header(s, out, sn);
        // The SDAP header byte is neither compressed nor ciphered, so it is carried separately in
        // front of the rest.
        int sdap = (nr && pdcp_is_drb(s) && (c.sdap_header & 1) && sdu_len >= 1) ? 1 : 0;
        int body;
        int profile = 0;
        bool ciphered = false;
        if (s->comp && pdcp_is_drb(s)) {
            if (sdap)
                out[h_len] = sdu[0];
            if (sdu_len > sdap) {
                int n = rohc_compress(s->comp, out + h_len + sdap, c.sdu_max_len - sdap, sdu + sdap,
                                      sdu_len - sdap, &profile);
                if (n < 0) {
                    pdcp_log(s, LOG_LEVEL_WARN, PDCP_DIR_TX, "RoHC compression failure\n");
                    fifo_remove(s, owner, p);
                    tvk_free(p);
                    continue;
                }
                body = sdap + n;
            } else {
                body = sdap;
            }
        } else if (in_place) {
            body = sdu_len;
        } else if (cipher_on && !maci && !modify_hook) {
            // One pass from the SDU into the PDU buffer.
            if (sdap)
                out[h_len] = sdu[0];
            crypto_cipher_apply(s->cipher, out + h_len + sdap, sdu + sdap,
                                (uint32_t)(sdu_len - sdap) * 8, count, bearer, direction);
            ciphered = true;
            body = sdu_len;
        } else {
            memcpy(out + h_len, sdu, (size_t)sdu_len);
            body = sdu_len;
        }
        if (modify_hook) {
            int n = pdcp_hook_modify(s, nr ? TVK_HOOK_NR_PDCP_SDU : TVK_HOOK_LTE_PDCP_SDU,
                                     out + h_len, body, c.sdu_max_len, profile);
            if (n < 0) {
                fifo_remove(s, owner, p);
                tvk_free(p);
                continue;
            }
            body = n;
            if (sdap && body < 1)
                sdap = 0;
        }
        int pdu_len = h_len + body;
        // The MAC-I covers header and body before ciphering. A 2-byte header and 100-byte body
        // give 816 bits of input and a 106-byte PDU.
        if (maci) {
            uint8_t *mac = out + pdu_len;
            if (s->integrity && !(p->flags & PDCP_PKT_NO_INTEGRITY))
                crypto_integrity_compute(s->integrity, mac, out, (uint32_t)pdu_len * 8, count,
                                         bearer, direction);
            else
                memset(mac, 0, 4);
            pdu_len += 4;
        }
        // Ciphering starts behind the PDCP and SDAP headers and includes the MAC-I, so it must
        // follow the integrity step.
        if (cipher_on && !ciphered) {
            int from = h_len + sdap;
            if (pdu_len > from)
                crypto_cipher_apply(s->cipher, out + from, out + from,
                                    (uint32_t)(pdu_len - from) * 8, count, bearer, direction);
        }
        if (modify_hook) {
            int limit = c.sdu_max_len + ((c.tx_sn_bits + 7) >> 3) + (c.maci_present ? 4 : 0);
            int n = pdcp_hook_modify(s, nr ? TVK_HOOK_NR_PDCP_PDU : TVK_HOOK_LTE_PDCP_PDU, out,
                                     pdu_len, limit, profile);
            if (n <= 0) {
                fifo_remove(s, owner, p);
                tvk_free(p);
                if (new_sdu)
                    advance_tx_state(s); // the COUNT went out to the hook
                continue;
            }
            pdu_len = n;
        }
        if (new_sdu)
            advance_tx_state(s);
        // The packet must leave its queue before it joins a sent list, since both use the same
        // link.
        fifo_remove(s, owner, p);
        if (c.kpi.update_stats) {
            // The first PDU after an idle period reports the waiting time of its SDU and opens a
            // new burst.
            if (s->kpi.idle) {
                PdcpKpiRecord rec{0, tvk_get_time_us() - p->buf.user_time, 0};
                c.kpi.update_stats(c.kpi.stats_opaque, &rec);
                s->kpi.tx_burst_start = c.kpi.time ? c.kpi.time(c.kpi.time_opaque) : 0;
                s->kpi.tx_burst_bytes = 0;
                s->kpi.idle = 0;
            }
            s->kpi.tx_burst_bytes += p->q_len;
        }
        // A retransmitted SDU is added again each time it is built.
        s->tx_sdu_bytes += p->q_len;
        // The two legs move the balance in opposite directions, weighted by PDU length.
        if (s->split.active) {
            if (primary)
                s->split.balance += (int64_t)pdu_len * s->split.primary_weight;
            else
                s->split.balance -= (int64_t)pdu_len * s->split.secondary_weight;
        }
        // The number stays with the packet, so a retransmission gets the same COUNT again. The
        // secondary flag must match the sent list chosen below, because pdcp_ack_pdu picks the
        // list by it.
        p->sn = c.mode == PDCP_MODE_MRB ? count : sn;
        p->flags |= PDCP_PKT_SN_SET;
        if (primary)
            p->flags &= (uint8_t)~PDCP_PKT_SECONDARY;
        else
            p->flags |= PDCP_PKT_SECONDARY;
        PdcpPktList *sent = primary ? &s->sent : &s->paths.secondary.sent;
        list_add_tail(&p->buf.link, &sent->list);
        sent->count++;
        sent->bytes += p->q_len;
        *data = out;
        *ack = reinterpret_cast<uintptr_t>(&p->ack);
        pdcp_update_has_data(s);
        pdcp_log_pdu(s, PDCP_DIR_TX, out, pdu_len);
        return pdu_len;
    }
    pdcp_update_has_data(s);
    return 0;
}

// Ends the life of a sent packet; the handle must not be used afterwards. Handle 0, which status
// reports carry, is ignored.
void
pdcp_ack_pdu(PdcpEntity *s, uintptr_t ack)
{
    if (!ack)
        return;
    PdcpPacket *p = container_of(reinterpret_cast<uintptr_t *>(ack), PdcpPacket, ack);
    PdcpPktList *sent = (p->flags & PDCP_PKT_SECONDARY) ? &s->paths.secondary.sent : &s->sent;
    list_del(&p->buf.link);
    sent->count--;
    sent->bytes -= p->q_len;
    tvk_free(p);
}

/* ---- Discard timer ---- */

void
pdcp_discard_check(PdcpEntity *s)
{
    int64_t now = pdcp_now(s);
    // During a job the SDUs that arrived since its start are checked, and tx_fifo is left alone.
    bool in_job = s->recv_status_report.jobs > 0;
    PdcpPktList *owner = in_job ? &s->recv_status_report.tx_packets : nullptr;
    ListHead *list = in_job ? &owner->list : &s->tx_fifo.list;
    while (PdcpPacket *p = pdcp_pkt_list_first(list)) {
        // Packets are in arrival order, so the first one still in time ends the scan. Queued at
        // 1000 with a timer of 100, a packet goes once now reaches 1100.
        if ((double)p->q_time + (double)s->config.discard_timer > (double)now)
            break;
        pdcp_log(s, LOG_LEVEL_DEBUG, PDCP_DIR_TX, "discarded packet (timer)\n");
        fifo_remove(s, owner, p);
        tvk_free(p);
    }
    // Records that tx_fifo missed this check.
    if (in_job)
        s->recv_status_report.deferred_discard = 1;
    pdcp_update_has_data(s);
    // With an empty queue the timer stays off until pdcp_tx_sdu starts it again.
    if (!list_empty(list))
        lte_timer_start(&s->discard_timer, now + s->discard_period);
}

void
pdcp_discard_timer_cb(void *opaque, Timer *)
{
    pdcp_discard_check(static_cast<PdcpEntity *>(opaque));
}

/* ---- KPI ---- */

void
pdcp_kpi_tx(PdcpEntity *s, int count, int64_t bytes, int end)
{
    const PdcpConfig &c = s->config;
    if (!c.kpi.update_stats)
        return;
    if (count >= 2)
        bytes -= (int64_t)(count - 1) * s->tx_h_len;
    if (c.maci_present)
        bytes -= (int64_t)count * 4;
    int64_t t = c.kpi.time ? c.kpi.time(c.kpi.time_opaque) : 0;
    if (count > 0) {
        // Bytes of the same time unit are summed, because the volume of a burst leaves out its
        // last unit.
        if (t == s->kpi.tx_last_unit) {
            s->kpi.tx_last_unit_bytes += bytes;
        } else {
            s->kpi.tx_last_unit = t;
            s->kpi.tx_last_unit_bytes = bytes;
        }
    }
    // A burst ends when the queue and both retransmission lists are empty.
    if (end && !s->kpi.idle && s->tx_fifo.count == 0 && list_empty(&s->retx_packets.list) &&
        list_empty(&s->paths.secondary.retx_packets.list)) {
        // A burst of 10000 bytes with 1000 in its last unit, begun at 20 and closed at 29, is
        // reported as 9000 bytes over 9 units.
        int64_t volume = s->kpi.tx_burst_bytes - s->kpi.tx_last_unit_bytes;
        int64_t duration = t - s->kpi.tx_burst_start;
        if (volume > 0 && duration > 0) {
            PdcpKpiRecord rec{1, duration, volume};
            c.kpi.update_stats(c.kpi.stats_opaque, &rec);
        }
        s->kpi.idle = 1;
        s->kpi.tx_burst_bytes = 0;
    }
}

// Closes an open burst without adding bytes; the count of 0 leaves the last unit as it was.
void
pdcp_kpi_tx_close(PdcpEntity *s)
{
    pdcp_kpi_tx(s, 0, 0, 1);
}
