// PDCP receive side: PDU parsing, control PDUs, COUNT derivation, deciphering
// and integrity, reordering (TS 36.323 5.1.2, TS 38.323 5.2.2 with
// t-Reordering), decompression and delivery.
//
// Deciphering rule: received data is deciphered and its MAC-I verified only
// while security_active is set, on every kind of bearer. RRC clears it while
// the peer may still send unprotected data (after installing keys for the
// transmit direction) and a DRB only ever receives keys with it set.
#include "pdcp_internal.h"

#include <string.h>

void
pdcp_rx_reset_state(PdcpEntity *s)
{
    if (s->config.rat == PDCP_RAT_LTE) {
        s->rx_hfn = 0;
        s->next_rx_sn = 0;
        s->last_submitted_sn = s->rx_sn_mask;
        s->rx_count_thres = pdcp_lte_threshold(s->config.rx_sn_bits);
    } else {
        s->rx_next = 0;
        s->rx_deliv = 0;
        s->rx_reord = 0;
        s->rx_count_thres = pdcp_nr_threshold(s->config.rx_sn_bits);
    }
}

/* ---- The receive list: ascending COUNT, with run links ---- */

// Only the ends of a run keep valid links: first->run_last and last->run_first.

int
pdcp_rx_insert(PdcpEntity *s, PdcpPacket *p)
{
    ListHead *at = s->rx_packets.prev;
    while (at != &s->rx_packets && pdcp_pkt_of_link(at)->count > p->count)
        at = at->prev;
    if (at != &s->rx_packets && pdcp_pkt_of_link(at)->count == p->count)
        return 0;
    list_insert_between(&p->buf.link, at, at->next);
    PdcpPacket *prev = at != &s->rx_packets ? pdcp_pkt_of_link(at) : nullptr;
    PdcpPacket *next =
            p->buf.link.next != &s->rx_packets ? pdcp_pkt_of_link(p->buf.link.next) : nullptr;
    PdcpPacket *first = p, *last = p;
    if (prev && prev->count + 1 == p->count)
        first = prev->run_first;
    if (next && p->count + 1 == next->count)
        last = next->run_last;
    first->run_last = last;
    last->run_first = first;
    if (p != first && p != last) {
        p->run_first = first;
        p->run_last = last;
    }
    return 1;
}

PdcpPacket *
pdcp_rx_find(PdcpEntity *s, uint32_t count)
{
    for (ListHead *e = s->rx_packets.prev; e != &s->rx_packets; e = e->prev) {
        PdcpPacket *p = pdcp_pkt_of_link(e);
        if (p->count == count)
            return p;
        if (p->count < count)
            break;
    }
    return nullptr;
}

PdcpPacket *
pdcp_rx_pop_head(PdcpEntity *s)
{
    if (list_empty(&s->rx_packets))
        return nullptr;
    PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
    PdcpPacket *last = h->run_last;
    list_del(&h->buf.link);
    if (last != h) {
        PdcpPacket *nh = pdcp_pkt_of_link(s->rx_packets.next);
        nh->run_last = last;
        last->run_first = nh;
    }
    return h;
}

void
pdcp_rx_rebuild_runs(PdcpEntity *s)
{
    PdcpPacket *first = nullptr, *prev = nullptr;
    for (ListHead *e = s->rx_packets.next; e != &s->rx_packets; e = e->next) {
        PdcpPacket *p = pdcp_pkt_of_link(e);
        if (!prev || prev->count + 1 != p->count) {
            if (prev) {
                first->run_last = prev;
                prev->run_first = first;
            }
            first = p;
        }
        p->run_first = first;
        prev = p;
    }
    if (prev) {
        first->run_last = prev;
        prev->run_first = first;
    }
}

// Moves the run at the head to @p out. @return its last COUNT
static uint32_t
pop_head_run(PdcpEntity *s, ListHead *out)
{
    PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
    PdcpPacket *last = h->run_last;
    uint32_t c = last->count;
    ListHead *after = last->buf.link.next;
    // Cut [h, last] out in one step.
    ListHead *first_l = &h->buf.link, *last_l = &last->buf.link;
    s->rx_packets.next = after;
    after->prev = &s->rx_packets;
    ListHead *at = out->prev;
    at->next = first_l;
    first_l->prev = at;
    last_l->next = out;
    out->prev = last_l;
    return c;
}

/* ---- Delivery ---- */

static void
deliver_now(PdcpEntity *s, PdcpPacket *p)
{
    p->buf.link.next = p->buf.link.prev = nullptr;
    if (s->config.deliver)
        s->config.deliver(s->config.deliver_opaque, &p->buf);
    else
        tvk_free(p);
}

void
pdcp_decompress_sdu(PdcpEntity *s, PdcpPacket **pp)
{
    PdcpPacket *p = *pp;
    int sdap = (s->config.rat == PDCP_RAT_NR && (s->config.sdap_header & 2)) ? 1 : 0;
    if (p->buf.len <= sdap) {
        p->decomp = PDCP_DECOMP_DONE;
        return;
    }
    int profile = 0;
    int n = rohc_decompress(s->decomp, s->decomp_buf, s->config.sdu_max_len - sdap,
                            p->buf.data + sdap, p->buf.len - sdap, &profile);
    if (n < 1) {
        pdcp_log(s, LOG_LEVEL_WARN, PDCP_DIR_RX, "RoHC decompression failure\n");
        p->decomp = PDCP_DECOMP_FAILED;
        return;
    }
    p->profile = (uint8_t)profile;
    int total = sdap + n;
    int room = p->buf.capacity + (int)(p->buf.data - p->base);
    if (total <= room) {
        if (total > p->buf.capacity) {
            // Use the headroom: move the SDAP octet back.
            uint8_t *nd = p->base;
            if (sdap)
                nd[0] = p->buf.data[0];
            p->buf.capacity += (int)(p->buf.data - nd);
            p->buf.data = nd;
        }
        memcpy(p->buf.data + sdap, s->decomp_buf, (size_t)n);
        p->buf.len = total;
        p->decomp = PDCP_DECOMP_DONE;
        return;
    }
    PacketBuf *nb = pdcp_packet_new(nullptr, total);
    if (!nb) {
        p->decomp = PDCP_DECOMP_FAILED;
        return;
    }
    PdcpPacket *np = pdcp_pkt(nb);
    if (sdap)
        nb->data[0] = p->buf.data[0];
    memcpy(nb->data + sdap, s->decomp_buf, (size_t)n);
    np->sn = p->sn;
    np->count = p->count;
    np->flags = p->flags;
    np->profile = p->profile;
    np->decomp = PDCP_DECOMP_DONE;
    np->buf.user_time = p->buf.user_time;
    if (p->buf.link.next) {
        // Takes the old packet's place in its list.
        np->buf.link = p->buf.link;
        np->buf.link.next->prev = &np->buf.link;
        np->buf.link.prev->next = &np->buf.link;
        np->run_first = p->run_first == p ? np : p->run_first;
        np->run_last = p->run_last == p ? np : p->run_last;
    }
    tvk_free(p);
    *pp = np;
}

void
pdcp_deliver_sdu(PdcpEntity *s, PdcpPacket *p)
{
    if (s->decomp && pdcp_is_drb(s)) {
        if (p->decomp == PDCP_DECOMP_NOT_TRIED) {
            p->buf.link.next = p->buf.link.prev = nullptr;
            pdcp_decompress_sdu(s, &p);
        }
        if (p->decomp == PDCP_DECOMP_FAILED) {
            tvk_free(p);
            return;
        }
    }
    bool nr = s->config.rat == PDCP_RAT_NR;
    pdcp_hook_observe(s, nr ? TVK_HOOK_NR_PDCP_SDU : TVK_HOOK_LTE_PDCP_SDU, p->buf.data, p->buf.len,
                      p->profile);
    std::atomic_ref<int64_t>(s->rx_sdu_bytes).fetch_add(p->buf.len, std::memory_order_relaxed);
    if (!pdcp_is_async(s)) {
        deliver_now(s, p);
        return;
    }
    list_add_tail(&p->buf.link, &s->delivered);
}

void
pdcp_deliver_batch(PdcpEntity *s)
{
    if (list_empty(&s->delivered))
        return;
    PacketBuf *first = nullptr, *last = nullptr;
    while (!list_empty(&s->delivered)) {
        ListHead *e = s->delivered.next;
        list_del(e);
        PacketBuf *b = container_of(e, PacketBuf, link);
        if (last)
            last->link.next = &b->link;
        else
            first = b;
        last = b;
    }
    if (s->config.deliver)
        s->config.deliver(s->config.deliver_opaque, first);
    else
        pdcp_sdu_list_free(first);
}

// Delivers a list collected under the mutex, in order; gap markers dropped.
static void
deliver_list(PdcpEntity *s, ListHead *l)
{
    while (!list_empty(l)) {
        ListHead *e = l->next;
        list_del(e);
        PdcpPacket *p = pdcp_pkt_of_link(e);
        if (p->flags & PDCP_PKT_GAP)
            tvk_free(p);
        else
            pdcp_deliver_sdu(s, p);
    }
}

/* ---- t-Reordering ---- */

static bool
has_t_reordering(const PdcpEntity *s)
{
    return s->config.rat == PDCP_RAT_NR && s->config.t_reordering != -1;
}

bool
pdcp_t_reordering_running(PdcpEntity *s)
{
    if (!has_t_reordering(s))
        return false;
    if (s->t_reordering_task)
        return std::atomic_ref<int>(s->t_reordering_pending).load() != 0;
    return lte_timer_is_active(&s->t_reordering);
}

static void t_reordering_task_cb(LteTask *task, int64_t tick);

static void
t_reordering_start(PdcpEntity *s)
{
    if (s->t_reordering_task) {
        std::atomic_ref<uint32_t>(s->t_reordering_gen).fetch_add(1);
        std::atomic_ref<int>(s->t_reordering_pending).store(1);
        lte_task_schedule(s->t_reordering_task, t_reordering_task_cb, nullptr, s,
                          s->config.t_reordering);
    } else {
        lte_timer_start(&s->t_reordering, pdcp_now(s) + s->config.t_reordering);
    }
}

void
pdcp_t_reordering_stop(PdcpEntity *s)
{
    if (!has_t_reordering(s))
        return;
    if (s->t_reordering_task) {
        std::atomic_ref<int>(s->t_reordering_pending).store(0);
        lte_task_unschedule(s->t_reordering_task);
        // After the unschedule: an expiry already firing (it holds the task's
        // lock) has recorded the instance it ends.
        std::atomic_ref<uint32_t>(s->t_reordering_gen).fetch_add(1);
    } else {
        lte_timer_stop(&s->t_reordering);
    }
}

// Steps f and g of the NR procedure: called under the mutex.
static void
t_reordering_update(PdcpEntity *s)
{
    if (!has_t_reordering(s))
        return;
    if (pdcp_t_reordering_running(s) && s->rx_deliv >= s->rx_reord)
        pdcp_t_reordering_stop(s);
    if (!pdcp_t_reordering_running(s) && s->rx_deliv < s->rx_next) {
        s->rx_reord = s->rx_next;
        t_reordering_start(s);
    }
}

// TS 38.323 5.2.2.2.
static void
t_reordering_expire(PdcpEntity *s)
{
    ListHead out;
    init_list_head(&out);
    pdcp_lock(s);
    uint32_t deliv = s->rx_reord;
    while (!list_empty(&s->rx_packets)) {
        PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
        if (h->run_last->count < s->rx_reord) {
            pop_head_run(s, &out);
            continue;
        }
        if (h->count <= s->rx_reord) {
            uint32_t last = pop_head_run(s, &out);
            deliv = last + 1;
        }
        break;
    }
    if (deliv > s->rx_deliv)
        s->rx_deliv = deliv;
    if (s->rx_deliv < s->rx_next) {
        s->rx_reord = s->rx_next;
        t_reordering_start(s);
    }
    pdcp_unlock(s);
    deliver_list(s, &out);
}

void
pdcp_t_reordering_cb(void *opaque, Timer *)
{
    auto *s = static_cast<PdcpEntity *>(opaque);
    t_reordering_expire(s);
    pdcp_deliver_batch(s);
}

static void
t_reordering_job(DsuJob *, void *opaque, int)
{
    auto *s = static_cast<PdcpEntity *>(opaque);
    // Received PDUs queued before this expiry ran first and may have stopped
    // its instance and started another: only the instance that fired ends.
    if (std::atomic_ref<uint32_t>(s->t_reordering_fired).load() ==
                std::atomic_ref<uint32_t>(s->t_reordering_gen).load() &&
        std::atomic_ref<int>(s->t_reordering_pending).exchange(0) != 0)
        t_reordering_expire(s);
    pdcp_deliver_batch(s);
    pdcp_ref_put(s);
}

static void
t_reordering_task_cb(LteTask *task, int64_t)
{
    auto *s = static_cast<PdcpEntity *>(lte_task_get_data(task));
    if (pdcp_is_closing(s))
        return;
    // Under the task's lock: a start or stop on a worker waits for this.
    std::atomic_ref<uint32_t>(s->t_reordering_fired)
            .store(std::atomic_ref<uint32_t>(s->t_reordering_gen).load());
    pdcp_ref_get(s);
    dsu_job_list_add1(&s->rx_jobs, nullptr, t_reordering_job, s, DSU_JOB_PRIO_NORMAL);
}

/* ---- Control PDUs in asynchronous mode ---- */

typedef struct PdcpCtrlTask {
    PdcpEntity *s;
    uint8_t handed; ///< passed on to the next stage, which frees it
    int32_t len;
    uint8_t data[];
} PdcpCtrlTask;

static PdcpCtrlTask *
ctrl_task_new(PdcpEntity *s, const uint8_t *data, int len)
{
    auto *t = static_cast<PdcpCtrlTask *>(tvk_malloc(sizeof(PdcpCtrlTask) + (size_t)len));
    if (!t)
        return nullptr;
    t->s = s;
    t->handed = 0;
    t->len = len;
    memcpy(t->data, data, (size_t)len);
    pdcp_ref_get(s);
    return t;
}

static void
ctrl_task_free(void *opaque)
{
    auto *t = static_cast<PdcpCtrlTask *>(opaque);
    if (t->handed) {
        t->handed = 0;
        return;
    }
    PdcpEntity *s = t->s;
    tvk_free(t);
    pdcp_ref_put(s);
}

static void
feedback_task(LteTask *task, int64_t)
{
    auto *t = static_cast<PdcpCtrlTask *>(lte_task_get_data(task));
    if (!pdcp_is_closing(t->s) && t->s->comp)
        rohc_comp_feedback(t->s->comp, t->data, t->len);
}

// ROHC feedback for the compressor, which belongs to the transmit thread.
static void
pass_feedback(PdcpEntity *s, const uint8_t *data, int len)
{
    if (!s->comp || len <= 0)
        return;
    if (pdcp_is_threaded(s) && s->config.task_sched) {
        if (pdcp_is_closing(s))
            return;
        if (PdcpCtrlTask *t = ctrl_task_new(s, data, len))
            lte_task_post(s->config.task_sched, feedback_task, ctrl_task_free, t, 0);
        return;
    }
    rohc_comp_feedback(s->comp, data, len);
}

void
pdcp_rohc_feedback_cb(void *opaque, const uint8_t *data, int len)
{
    pass_feedback(static_cast<PdcpEntity *>(opaque), data, len);
}

static void status_final_task(LteTask *task, int64_t tick);

static void
status_job(DsuJob *, void *opaque, int)
{
    auto *t = static_cast<PdcpCtrlTask *>(opaque);
    pdcp_apply_status_report(t->s, t->data, t->len);
    lte_task_post(t->s->config.task_sched, status_final_task, ctrl_task_free, t, 0);
}

static void
status_task(LteTask *task, int64_t)
{
    auto *t = static_cast<PdcpCtrlTask *>(lte_task_get_data(task));
    PdcpEntity *s = t->s;
    if (pdcp_is_closing(s))
        return;
    if (s->recv_status_report.jobs++ == 0) {
        s->recv_status_report.saved_fifo_bytes = s->tx_fifo.bytes;
        pdcp_update_has_data(s);
    }
    t->handed = 1; // the job and the final task own it now
    dsu_job_list_add1(&s->tx_jobs, nullptr, status_job, t, DSU_JOB_PRIO_NORMAL);
}

static void
status_final_task(LteTask *task, int64_t)
{
    auto *t = static_cast<PdcpCtrlTask *>(lte_task_get_data(task));
    PdcpEntity *s = t->s;
    if (pdcp_is_closing(s))
        return;
    if (--s->recv_status_report.jobs == 0) {
        PdcpPktList *side = &s->recv_status_report.tx_packets;
        list_splice_tail_init(&side->list, &s->tx_fifo.list);
        s->tx_fifo.count += side->count;
        s->tx_fifo.bytes += side->bytes;
        side->count = 0;
        side->bytes = 0;
        if (s->recv_status_report.deferred_discard) {
            s->recv_status_report.deferred_discard = 0;
            pdcp_discard_check(s);
        }
        pdcp_update_has_data(s);
    }
}

static void
receive_status_report(PdcpEntity *s, const uint8_t *data, int len)
{
    if (s->config.mode != PDCP_MODE_DRB_RLC_AM)
        return;
    if (pdcp_is_threaded(s) && s->config.task_sched) {
        if (pdcp_is_closing(s))
            return;
        if (PdcpCtrlTask *t = ctrl_task_new(s, data, len))
            lte_task_post(s->config.task_sched, status_task, ctrl_task_free, t, 0);
        return;
    }
    pdcp_apply_status_report(s, data, len);
    pdcp_update_has_data(s);
}

/* ---- Security ---- */

// Deciphers and checks the MAC-I of a data PDU, then strips header and MAC-I.
// @return false when the integrity check failed (the caller drops the PDU)
static bool
rx_security(PdcpEntity *s, PdcpPacket *p, uint32_t count, uint32_t sn)
{
    const PdcpConfig &c = s->config;
    uint8_t *d = p->buf.data;
    int len = p->buf.len;
    int hl = s->rx_h_len;
    bool maci = c.maci_present;
    if (s->security_active) {
        uint8_t bearer = (uint8_t)(c.rb_id - 1);
        uint8_t dir = (uint8_t)(c.is_ue & 1);
        int sdap = (c.rat == PDCP_RAT_NR && pdcp_is_drb(s) && (c.sdap_header & 2)) ? 1 : 0;
        // The transmitter ciphers everything after the header and SDAP
        // octet, MAC-I included, also when the SDU is the SDAP octet alone.
        int from = hl + sdap;
        if (s->cipher && len > from) {
            crypto_cipher_apply(s->cipher, d + from, d + from, (uint32_t)(len - from) * 8, count,
                                bearer, dir);
        }
        if (maci) {
            uint8_t mac[4] = {0, 0, 0, 0};
            if (s->integrity)
                crypto_integrity_compute(s->integrity, mac, d, (uint32_t)(len - 4) * 8, count,
                                         bearer, dir);
            if (memcmp(mac, d + len - 4, 4) != 0) {
                pdcp_log(s, LOG_LEVEL_ERROR, PDCP_DIR_RX, "Integrity check error (SN=%d)\n",
                         (int)sn);
                if (c.mode == PDCP_MODE_SRB)
                    pdcp_notify_integrity_failure(s);
                return false;
            }
        }
    }
    if (maci)
        len -= 4;
    p->buf.data += hl;
    p->buf.capacity -= hl;
    p->buf.len = len - hl;
    return true;
}

/* ---- NR ---- */

uint32_t
pdcp_nr_rcvd_count(PdcpEntity *s, uint32_t sn, uint32_t rx_deliv)
{
    int bits = s->config.rx_sn_bits;
    uint32_t w = s->rx_window;
    uint32_t hfn = rx_deliv >> bits;
    int64_t dsn = (int64_t)(rx_deliv & s->rx_sn_mask);
    uint32_t rcvd_hfn = hfn;
    if ((int64_t)sn < dsn - (int64_t)w)
        rcvd_hfn = hfn + 1;
    else if ((int64_t)sn >= dsn + (int64_t)w)
        rcvd_hfn = hfn - 1;
    return (rcvd_hfn << bits) | sn;
}

static void
rx_nr(PdcpEntity *s, PdcpPacket *p, uint32_t sn)
{
    pdcp_lock(s);
    uint32_t deliv = s->rx_deliv;
    uint32_t count = pdcp_nr_rcvd_count(s, sn, deliv);
    bool dup = count >= deliv && pdcp_rx_find(s, count);
    pdcp_unlock(s);
    if (count < deliv) {
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "discarded SDU SN=%d\n", (int)sn);
        tvk_free(p);
        return;
    }
    if (dup) {
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "duplicate SDU SN=%d\n", (int)sn);
        tvk_free(p);
        return;
    }
    if (!rx_security(s, p, count, sn)) {
        tvk_free(p);
        return;
    }
    p->sn = sn;
    p->count = count;
    p->decomp = PDCP_DECOMP_NOT_TRIED;
    p->flags = 0;
    ListHead out;
    init_list_head(&out);
    PdcpPacket *marker = nullptr;
    if (s->config.out_of_order_delivery) {
        PacketBuf *mb = pdcp_packet_new(nullptr, 0);
        if (mb) {
            marker = pdcp_pkt(mb);
            marker->flags = PDCP_PKT_GAP;
            marker->count = count;
            marker->sn = sn;
        }
    }
    bool wrap = false;
    PdcpPacket *now = nullptr;
    pdcp_lock(s);
    if (pdcp_rx_find(s, count) || count < s->rx_deliv) {
        // Forwarded or moved past meanwhile by another thread.
        pdcp_unlock(s);
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "duplicate SDU SN=%d\n", (int)sn);
        tvk_free(p);
        tvk_free(marker);
        return;
    }
    if (count >= s->rx_next) {
        s->rx_next = count + 1;
        wrap = s->rx_next >= s->rx_count_thres;
    }
    if (list_empty(&s->rx_packets) && count == s->rx_deliv) {
        now = p;
        s->rx_deliv++;
        tvk_free(marker);
        marker = nullptr;
    } else {
        PdcpPacket *stored = p;
        if (s->config.out_of_order_delivery) {
            now = p;
            stored = marker;
            marker = nullptr;
        }
        if (stored)
            pdcp_rx_insert(s, stored);
        if (stored && count == s->rx_deliv) {
            TVK_ASSERT((void *)&stored->buf.link == (void *)s->rx_packets.next);
            s->rx_deliv = pop_head_run(s, &out) + 1;
        }
    }
    t_reordering_update(s);
    pdcp_unlock(s);
    if (wrap)
        pdcp_check_count_wrap(s, s->rx_next, s->rx_count_thres);
    if (now)
        pdcp_deliver_sdu(s, now);
    deliver_list(s, &out);
}

static void
rx_gap_report(PdcpEntity *s, const uint8_t *d, int len)
{
    uint32_t fdc = ((uint32_t)d[1] << 24) | ((uint32_t)d[2] << 16) | ((uint32_t)d[3] << 8) | d[4];
    const uint8_t *bm = d + 5;
    int nbits = (len - 5) * 8;
    uint32_t last = fdc;
    for (int j = nbits; j >= 1; j--) {
        int b = j - 1;
        if ((bm[b >> 3] >> (7 - (b & 7))) & 1) {
            last = fdc + (uint32_t)j;
            break;
        }
    }
    ListHead out;
    init_list_head(&out);
    pdcp_lock(s);
    if (last < s->rx_deliv) {
        pdcp_unlock(s);
        return;
    }
    if (last + 1 > s->rx_next)
        s->rx_next = last + 1;
    auto mark = [&](uint32_t c) {
        if (c < s->rx_deliv)
            return;
        if (pdcp_rx_find(s, c)) {
            pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "duplicate SDU SN=%d\n",
                     (int)(c & s->rx_sn_mask));
            return;
        }
        PacketBuf *mb = pdcp_packet_new(nullptr, 0);
        if (!mb)
            return;
        PdcpPacket *m = pdcp_pkt(mb);
        m->flags = PDCP_PKT_GAP;
        m->count = c;
        m->sn = c & s->rx_sn_mask;
        pdcp_rx_insert(s, m);
    };
    mark(fdc);
    for (int j = 1; j <= nbits; j++) {
        int b = j - 1;
        if ((bm[b >> 3] >> (7 - (b & 7))) & 1)
            mark(fdc + (uint32_t)j);
    }
    if (!list_empty(&s->rx_packets)) {
        PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
        if ((h->flags & PDCP_PKT_GAP) && h->count == s->rx_deliv)
            s->rx_deliv = pop_head_run(s, &out) + 1;
    }
    t_reordering_update(s);
    pdcp_unlock(s);
    deliver_list(s, &out);
}

/* ---- LTE ---- */

static void
lte_hfn_inc(PdcpEntity *s, uint32_t *hfn, bool *wrap)
{
    (*hfn)++;
    if (*hfn >= s->rx_count_thres)
        *wrap = true;
}

// TS 36.323 5.1.2.1.2: AM DRB.
static void
rx_lte_am(PdcpEntity *s, PdcpPacket *p, uint32_t sn, int reest)
{
    const int bits = s->config.rx_sn_bits;
    const uint32_t mask = s->rx_sn_mask;
    const int64_t w = s->rx_window;
    pdcp_lock(s);
    uint32_t last = s->last_submitted_sn, next = s->next_rx_sn, hfn = s->rx_hfn;
    pdcp_unlock(s);
    int64_t isn = sn, il = last, in = next;
    bool wrap = false;
    if (isn - il > w || (il - isn >= 0 && il - isn < w)) {
        uint32_t c = ((next < sn ? hfn - 1 : hfn) << bits) | sn;
        if (rx_security(s, p, c, sn) && s->decomp)
            pdcp_decompress_sdu(s, &p);
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "discarded SDU SN=%d\n", (int)sn);
        tvk_free(p);
        return;
    }
    uint32_t count;
    if (in - isn > w) {
        lte_hfn_inc(s, &hfn, &wrap);
        count = (hfn << bits) | sn;
        next = sn + 1;
    } else if (isn - in >= w) {
        count = ((hfn - 1) << bits) | sn;
    } else {
        count = (hfn << bits) | sn;
        if (sn >= next) {
            next = sn + 1;
            if (next > mask) {
                next = 0;
                lte_hfn_inc(s, &hfn, &wrap);
            }
        }
    }
    if (!rx_security(s, p, count, sn)) {
        tvk_free(p);
        return;
    }
    p->sn = sn;
    p->count = count;
    p->flags = 0;
    p->decomp = PDCP_DECOMP_NOT_TRIED;
    ListHead out;
    init_list_head(&out);
    bool dup = false;
    pdcp_lock(s);
    if (list_empty(&s->rx_packets) && !reest) {
        list_add_tail(&p->buf.link, &out);
        last = sn;
    } else {
        for (ListHead *e = s->rx_packets.next; e != &s->rx_packets; e = e->next) {
            if (pdcp_pkt_of_link(e)->sn == sn) {
                dup = true;
                break;
            }
        }
        if (!dup) {
            p->run_first = p->run_last = p;
            pdcp_rx_insert(s, p);
            if (!reest) {
                while (!list_empty(&s->rx_packets)) {
                    PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
                    if (h->count >= count)
                        break;
                    list_add_tail(&pdcp_rx_pop_head(s)->buf.link, &out);
                }
                uint32_t expect = count;
                while (!list_empty(&s->rx_packets)) {
                    PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
                    if (h->count != expect)
                        break;
                    last = h->sn;
                    expect++;
                    list_add_tail(&pdcp_rx_pop_head(s)->buf.link, &out);
                }
            } else if (sn == ((last + 1) & mask)) {
                uint32_t expect = pdcp_pkt_of_link(s->rx_packets.next)->count;
                while (!list_empty(&s->rx_packets)) {
                    PdcpPacket *h = pdcp_pkt_of_link(s->rx_packets.next);
                    if (h->count != expect)
                        break;
                    last = h->sn;
                    expect++;
                    list_add_tail(&pdcp_rx_pop_head(s)->buf.link, &out);
                }
            }
        }
    }
    s->next_rx_sn = next;
    s->last_submitted_sn = last;
    s->rx_hfn = hfn;
    pdcp_unlock(s);
    if (wrap)
        pdcp_check_count_wrap(s, hfn, s->rx_count_thres);
    if (dup) {
        if (s->decomp)
            pdcp_decompress_sdu(s, &p);
        pdcp_log(s, LOG_LEVEL_INFO, PDCP_DIR_RX, "duplicate SDU SN=%d\n", (int)sn);
        tvk_free(p);
    }
    deliver_list(s, &out);
}

// TS 36.323 5.1.2.1.3 and 5.1.2.2: UM DRB and SRB.
static void
rx_lte_um(PdcpEntity *s, PdcpPacket *p, uint32_t sn)
{
    const int bits = s->config.rx_sn_bits;
    pdcp_lock(s);
    uint32_t next = s->next_rx_sn, hfn = s->rx_hfn;
    pdcp_unlock(s);
    if (sn != next) {
        s->lost_packets++;
        if (s->config.mode == PDCP_MODE_SRB)
            pdcp_log(s, LOG_LEVEL_ERROR, PDCP_DIR_RX,
                     "lost packet(s) SN=%d expecting=%d missing=%d\n", (int)sn, (int)next,
                     (int)((sn - next) & s->rx_sn_mask));
    }
    uint32_t count = ((sn < next ? hfn + 1 : hfn) << bits) | sn;
    if (!rx_security(s, p, count, sn)) {
        tvk_free(p);
        return;
    }
    bool wrap = false;
    if (sn < next)
        lte_hfn_inc(s, &hfn, &wrap);
    next = sn + 1;
    if (next > s->rx_sn_mask) {
        next = 0;
        lte_hfn_inc(s, &hfn, &wrap);
    }
    pdcp_lock(s);
    s->next_rx_sn = next;
    s->rx_hfn = hfn;
    pdcp_unlock(s);
    if (wrap)
        pdcp_check_count_wrap(s, hfn, s->rx_count_thres);
    p->sn = sn;
    p->count = count;
    p->flags = 0;
    p->decomp = PDCP_DECOMP_NOT_TRIED;
    pdcp_deliver_sdu(s, p);
}

/* ---- Entry points ---- */

void
pdcp_rx_pdu(PdcpEntity *s, PacketBuf *pb, int by_reestablishment)
{
    PdcpPacket *p = pdcp_pkt(pb);
    const PdcpConfig &c = s->config;
    const bool nr = c.rat == PDCP_RAT_NR;
    pb->link.next = pb->link.prev = nullptr;
    pdcp_hook_observe(s, nr ? TVK_HOOK_NR_PDCP_PDU : TVK_HOOK_LTE_PDCP_PDU, pb->data, pb->len, 0);
    const uint8_t *d = pb->data;
    int len = pb->len;
    uint32_t sn;
    if (c.mode != PDCP_MODE_SRB) {
        if (len < 1 || c.rx_sn_bits == 0) {
            tvk_free(p);
            return;
        }
        if (!(d[0] & 0x80)) {
            int type = (d[0] >> 4) & 7;
            if (type == 1)
                pass_feedback(s, d + 1, len - 1);
            else if (type == 0)
                receive_status_report(s, d, len);
            else if (type == 4 && nr && c.sn_gap_report && len >= 5)
                rx_gap_report(s, d, len);
            tvk_free(p);
            return;
        }
        if (len < s->rx_h_len || (c.maci_present && len < s->rx_h_len + 4)) {
            tvk_free(p);
            return;
        }
        switch (c.rx_sn_bits) {
        case 7:
            sn = d[0] & 0x7f;
            break;
        case 12:
            sn = ((uint32_t)(d[0] & 0x0f) << 8) | d[1];
            break;
        case 15:
            sn = ((uint32_t)(d[0] & 0x7f) << 8) | d[1];
            break;
        default:
            if (d[0] & 0x40) {
                tvk_free(p);
                return;
            }
            sn = ((uint32_t)(d[0] & 0x03) << 16) | ((uint32_t)d[1] << 8) | d[2];
            break;
        }
    } else if (nr) {
        if (len < 6) {
            tvk_free(p);
            return;
        }
        sn = ((uint32_t)(d[0] & 0x0f) << 8) | d[1];
    } else {
        if (len < 5) {
            tvk_free(p);
            return;
        }
        sn = d[0] & 0x1f;
    }
    if (nr)
        rx_nr(s, p, sn);
    else if (c.mode == PDCP_MODE_DRB_RLC_AM)
        rx_lte_am(s, p, sn, by_reestablishment);
    else
        rx_lte_um(s, p, sn);
}

typedef struct PdcpRxBatch {
    PdcpEntity *s;
    ListHead pdus;
} PdcpRxBatch;

static void
rx_batch_job(DsuJob *, void *opaque, int)
{
    auto *b = static_cast<PdcpRxBatch *>(opaque);
    PdcpEntity *s = b->s;
    while (!list_empty(&b->pdus)) {
        ListHead *e = b->pdus.next;
        list_del(e);
        PdcpPacket *p = pdcp_pkt_of_link(e);
        pdcp_log_pdu(s, PDCP_DIR_RX, p->buf.data, p->buf.len);
        pdcp_rx_pdu(s, &p->buf, p->reest);
    }
    pdcp_deliver_batch(s);
    tvk_free(b);
    pdcp_ref_put(s);
}

void
pdcp_rx_rlc_sdu(PdcpEntity *s, PacketBuf *pb, int by_reestablishment)
{
    if (!pdcp_is_async(s)) {
        pdcp_log_pdu(s, PDCP_DIR_RX, pb->data, pb->len);
        pdcp_rx_pdu(s, pb, by_reestablishment);
        return;
    }
    pdcp_pkt(pb)->reest = (uint8_t)(by_reestablishment != 0);
    list_add_tail(&pb->link, &s->pdu_list);
}

void
pdcp_rx_flush(PdcpEntity *s)
{
    if (!pdcp_is_async(s) || list_empty(&s->pdu_list))
        return;
    auto *b = tvk_new<PdcpRxBatch>();
    if (!b) {
        // No memory for the job: process the batch here.
        while (!list_empty(&s->pdu_list)) {
            ListHead *e = s->pdu_list.next;
            list_del(e);
            PdcpPacket *p = pdcp_pkt_of_link(e);
            pdcp_wait_rx_jobs(s);
            pdcp_rx_pdu(s, &p->buf, p->reest);
        }
        pdcp_deliver_batch(s);
        return;
    }
    b->s = s;
    init_list_head(&b->pdus);
    list_splice_tail_init(&s->pdu_list, &b->pdus);
    pdcp_ref_get(s);
    dsu_job_list_add1(&s->rx_jobs, nullptr, rx_batch_job, b, DSU_JOB_PRIO_NORMAL);
}

int
pdcp_srb_integrity_check(PdcpEntity *s, const uint8_t *data, int length)
{
    TVK_ASSERT(s->config.mode == PDCP_MODE_SRB);
    uint32_t count;
    // The PDU under check was the last one delivered: RX_DELIV is past it.
    if (s->config.rat == PDCP_RAT_NR)
        count = s->rx_deliv - 1;
    else
        count = ((s->rx_hfn << s->config.rx_sn_bits) | s->next_rx_sn) - 1;
    uint8_t mac[4] = {0, 0, 0, 0};
    if (s->integrity)
        crypto_integrity_compute(s->integrity, mac, data, (uint32_t)length * 8, count,
                                 (uint8_t)(s->config.rb_id - 1), (uint8_t)(s->config.is_ue & 1));
    return memcmp(mac, data + length, 4) == 0;
}

void
pdcp_kpi_rx(PdcpEntity *s, int start, int primary, int64_t arg)
{
    const PdcpConfig &c = s->config;
    if (!c.kpi.update_stats)
        return;
    uint8_t bit = primary ? 1 : 2;
    int64_t bytes = std::atomic_ref<int64_t>(s->rx_sdu_bytes).load(std::memory_order_relaxed);
    if (start) {
        if (s->kpi.rx_active & bit)
            return;
        if (s->kpi.rx_active == 0) {
            s->kpi.rx_burst_start = c.kpi.time ? c.kpi.time(c.kpi.time_opaque) : 0;
            s->kpi.rx_burst_start_bytes = bytes;
        }
        s->kpi.rx_active |= bit;
        return;
    }
    if (!(s->kpi.rx_active & bit))
        return;
    s->kpi.rx_active &= (uint8_t)~bit;
    if (s->kpi.rx_active)
        return;
    int64_t now = c.kpi.time ? c.kpi.time(c.kpi.time_opaque) : 0;
    int64_t duration = (arg - c.kpi.time_offset) * 1000 + now - s->kpi.rx_burst_start;
    if (duration > 1000) {
        PdcpKpiRecord rec{2, duration, bytes - s->kpi.rx_burst_start_bytes};
        c.kpi.update_stats(c.kpi.stats_opaque, &rec);
    }
}
