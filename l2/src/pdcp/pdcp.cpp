// PDCP entity: creation and release, callbacks, asynchronous mode plumbing,
// the has-data rule, COUNT-wrap notification, data hooks and logging.
#include "pdcp_internal.h"

#include <math.h>
#include <string.h>

/* ---- Packets ---- */

PacketBuf *
pdcp_packet_new(const void *src, int len)
{
    // A negative length is refused before the casts below, where it would turn into a huge size_t.
    // Zero is accepted and gives an empty packet.
    if (len < 0)
        return nullptr;
    // The PdcpPacket header, headroom, payload and tailroom share one allocation, so freeing the
    // header releases the payload with it.
    size_t room = (size_t)PDCP_PACKET_HEADROOM + (size_t)len + PDCP_PACKET_TAILROOM;
    auto *p = static_cast<PdcpPacket *>(tvk_malloc(sizeof(PdcpPacket) + room));
    if (!p)
        return nullptr;
    // Only the header struct is cleared. With a null src the payload bytes are left unset and the
    // caller has to fill them.
    memset(p, 0, sizeof(*p));
    p->base = reinterpret_cast<uint8_t *>(p + 1);
    p->buf.link.next = p->buf.link.prev = nullptr;
    p->buf.data = p->base + PDCP_PACKET_HEADROOM;
    p->buf.len = len;
    // Capacity is counted from data, not from base, so it leaves the headroom out: a 100-octet SDU
    // gets 100 plus the tailroom.
    p->buf.capacity = len + PDCP_PACKET_TAILROOM;
    if (src && len > 0)
        memcpy(p->buf.data, src, (size_t)len);
    return &p->buf;
}

// Takes the public buffer and steps back to the enclosing PdcpPacket, which is where the
// allocation starts. The value of data plays no part, so it may have been moved into the headroom.
// Null is accepted.
void
pdcp_packet_free(PacketBuf *p)
{
    if (p)
        tvk_free(pdcp_pkt(p));
}

// These SDU chains end in a null link.next, unlike the circular ListHead lists that free_packets()
// walks. The two kinds of list must not be mixed.
PacketBuf *
pdcp_sdu_next(const PacketBuf *p)
{
    return p->link.next ? container_of(p->link.next, PacketBuf, link) : nullptr;
}

void
pdcp_sdu_list_free(PacketBuf *first)
{
    while (first) {
        // The link sits inside the block about to be freed, so the successor has to be read first.
        PacketBuf *n = pdcp_sdu_next(first);
        pdcp_packet_free(first);
        first = n;
    }
}

// A handle is the address of the ack member inside a PdcpPacket, and container_of steps back from
// it to the packet. It is therefore valid only as long as that packet has not been freed.
int32_t
pdcp_ack_handle_tag(uintptr_t handle)
{
    const PdcpPacket *p = container_of(reinterpret_cast<uintptr_t *>(handle), PdcpPacket, ack);
    return p->tag;
}

/* ---- Logging ---- */

bool
pdcp_log_on(const PdcpEntity *s, int level)
{
    const LogCtx *log = s->config.log;
    // A null log switches logging off. Callers of log_open() depend on this test, because
    // log_open() uses the log without checking it.
    return log && log->level[LOG_LAYER_PDCP] >= level;
}

// Yields 0 for downlink, 1 for uplink and 2 for no direction. A base station sending gives true !=
// false, so downlink; a UE sending gives true != true, so uplink.
static int
log_dir(const PdcpEntity *s, int dir)
{
    if (dir == PDCP_DIR_NONE)
        return 2;
    // Downlink is what the base station sends and the UE receives.
    int downlink = (dir == PDCP_DIR_TX) != (s->config.is_ue != 0);
    return downlink ? 0 : 1;
}

// Starts a record and writes the bearer prefix, for example "SRB1 " or "DRB3 ". The caller must
// finish the record with lte_log_stop().
static void
log_open(PdcpEntity *s, int level, int dir)
{
    LogCtx *log = s->config.log;
    lte_log_start(log, LOG_LAYER_PDCP, level);
    lte_log_set_ids(log, (int)s->config.ue_id, log_dir(s, dir), -1);
    char letter = s->config.mode == PDCP_MODE_SRB   ? 'S'
                  : s->config.mode == PDCP_MODE_MRB ? 'M'
                                                    : 'D';
    lte_log_printf(log, "%cRB%d ", letter, s->config.rb_id);
}

void
pdcp_log(PdcpEntity *s, int level, int dir, const char *fmt, ...)
{
    if (!pdcp_log_on(s, level))
        return;
    log_open(s, level, dir);
    va_list ap;
    va_start(ap, fmt);
    lte_vlog(s->config.log, fmt, ap);
    va_end(ap);
    lte_log_stop(s->config.log);
}

// Reads n octets, most significant first: 0x12 0x34 with n = 2 gives 0x1234. It checks no length,
// so callers do that first, and n above 4 would push the leading octets out of the result.
static uint32_t
be(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Writes one record per PDU: a decoded header line, then a hex dump. Each branch checks the length
// before reading a header field, since short PDUs are logged too.
void
pdcp_log_pdu(PdcpEntity *s, int dir, const uint8_t *data, int len)
{
    if (!pdcp_log_on(s, LOG_LEVEL_INFO))
        return;
    LogCtx *log = s->config.log;
    int sn_bits = dir == PDCP_DIR_TX ? s->config.tx_sn_bits : s->config.rx_sn_bits;
    // Rounds the SN width up to whole octets: 5 or 7 bits take 1, 12 or 15 take 2, and 18 take 3.
    int h_len = (sn_bits + 7) / 8;
    const PdcpConfig &c = s->config;
    log_open(s, LOG_LEVEL_INFO, dir);
    const uint8_t *dump = data;
    int dump_len = len;
    if (c.mode == PDCP_MODE_SRB) {
        if (len < h_len) {
            lte_log_printf(log, "PDU too short (len=%d)\n", len);
        } else {
            // The mask strips the header bits above the SN. With 12 bits, octets 0x81 0x23 read as
            // 0x8123 and log as SN 0x123, that is 291.
            lte_log_printf(log, "SN=%d\n", (int)(be(data, h_len) & ((1u << sn_bits) - 1)));
        }
    } else if (len < 1) {
        lte_log_printf(log, "PDU too short (len=%d)\n", len);
    } else if (data[0] & 0x80) {
        // Outside SRBs the top bit of the first octet tells data PDUs (1) from control PDUs (0).
        // SRB PDUs were handled above because they have no such bit.
        if (len < h_len) {
            lte_log_printf(log, "PDU too short (len=%d)\n", len);
        } else {
            uint32_t sn = be(data, h_len) & ((1u << sn_bits) - 1);
            if (c.rat == PDCP_RAT_LTE && sn_bits == 18)
                lte_log_printf(log, "D/C=1 P=%d SN=%d", (data[0] >> 6) & 1, (int)sn);
            else
                lte_log_printf(log, "D/C=1 SN=%d", (int)sn);
            // Bit 0 of sdap_header covers the transmit direction and bit 1 the receive direction.
            int sdap = dir == PDCP_DIR_TX ? (c.sdap_header & 1) : (c.sdap_header & 2);
            if (c.rat == PDCP_RAT_NR && sdap && len > h_len) {
                uint8_t o = data[h_len];
                // The layout of the SDAP octet depends on downlink or uplink, not on sending or
                // receiving, so the direction has to be worked out from the role of this end.
                bool downlink = log_dir(s, dir) == 0;
                if (downlink)
                    lte_log_printf(log, " RDI=%d RQI=%d QFI=%d", o >> 7, (o >> 6) & 1, o & 0x3f);
                else if (o & 0x80)
                    lte_log_printf(log, " QFI=%d", o & 0x3f);
                else
                    lte_log_printf(log, " SDAP End-Marker QFI=%d", o & 0x3f);
            }
            lte_log_printf(log, "\n");
        }
    } else {
        int type = (data[0] >> 4) & 7;
        // A status report describes the opposite data direction: one that is sent acknowledges
        // received SNs. Its field width therefore comes from the other direction's SN size.
        int fb_bits = dir == PDCP_DIR_TX ? c.rx_sn_bits : c.tx_sn_bits;
        if (type == 0 && c.rat == PDCP_RAT_LTE) {
            int hl = fb_bits == 12 ? 2 : 3;
            if (len < hl) {
                lte_log_printf(log, "PDU too short (len=%d)\n", len);
            } else {
                // With 12 bits the FMS starts in the low four bits of the first octet, and with 18
                // bits in its low two. With 15 bits it lies wholly in the two octets after the
                // first.
                uint32_t fms = fb_bits == 12   ? be(data, 2) & 0xfff
                               : fb_bits == 15 ? be(data + 1, 2) & 0x7fff
                                               : be(data, 3) & 0x3ffff;
                lte_log_printf(log, "D/C=0 PDU type=%d (status report) FMS=%d bitmap_size=%d\n",
                               type, (int)fms, len - hl);
                // The header is already decoded in the text, so only the bitmap is dumped. A
                // report without a bitmap leaves dump_len at 0 and no dump is written.
                dump = data + hl;
                dump_len = len - hl;
            }
        } else if (type == 0 || (type == 4 && c.rat == PDCP_RAT_NR)) {
            // Five octets are the type octet plus the 32-bit COUNT that starts the report.
            if (len < 5) {
                lte_log_printf(log, "PDU too short (len=%d)\n", len);
            } else {
                if (type == 0)
                    lte_log_printf(log, "D/C=0 PDU type=%d (status report) FMC=%u bitmap_size=%d\n",
                                   type, be(data + 1, 4), len - 5);
                else
                    lte_log_printf(log, "D/C=0 PDU type=%d (SN gap report) FDC=%u bitmap_size=%d\n",
                                   type, be(data + 1, 4), len - 5);
                dump = data + 5;
                dump_len = len - 5;
            }
        } else if (type == 1) {
            lte_log_printf(log, "D/C=0 PDU type=%d (interspersed ROHC feedback packet)\n", type);
        } else {
            lte_log_printf(log, "D/C=0 PDU type=%d (unsupported)\n", type);
        }
    }
    if (dump_len > 0)
        lte_log_add_hexdump(log, dump, dump_len);
    lte_log_stop(log);
}

/* ---- Reference count and deferred work ---- */

static void
entity_free(PdcpEntity *s)
{
    tvk_free(s);
}

// fetch_sub returns the old value, so 1 means this was the last reference. The acquire-release
// order makes writes from earlier holders visible to the thread that frees the entity.
void
pdcp_ref_put(PdcpEntity *s)
{
    if (std::atomic_ref<int>(s->ref_count).fetch_sub(1, std::memory_order_acq_rel) == 1)
        entity_free(s);
}

static void
ref_put_cb(void *opaque)
{
    pdcp_ref_put(static_cast<PdcpEntity *>(opaque));
}

static void
count_wrap_task(LteTask *task, int64_t)
{
    // The reference held by the task keeps the memory valid but not the entity open. pdcp_end()
    // may have run since the task was posted, so closing is tested again here before the callback.
    auto *s = static_cast<PdcpEntity *>(lte_task_get_data(task));
    if (!pdcp_is_closing(s) && s->config.on_count_wrap)
        s->config.on_count_wrap(s->config.cb_opaque);
}

static void
integrity_failure_task(LteTask *task, int64_t)
{
    auto *s = static_cast<PdcpEntity *>(lte_task_get_data(task));
    if (!pdcp_is_closing(s) && s->config.on_integrity_failure)
        s->config.on_integrity_failure(s->config.cb_opaque);
}

// Runs @p fn as a task holding an entity reference (asynchronous mode).
static void
post_task(PdcpEntity *s, LteTaskFn *fn)
{
    // The reference is taken before posting, because the task could run and give it back through
    // ref_put_cb() before this function returns.
    pdcp_ref_get(s);
    lte_task_post(s->config.task_sched, fn, ref_put_cb, s, 0);
}

void
pdcp_check_count_wrap(PdcpEntity *s, uint32_t value, uint32_t threshold)
{
    // Leaving early without a callback keeps count_wrap_warned clear, so a callback installed
    // later by pdcp_set_callbacks() can still be told.
    if (value < threshold || !s->config.on_count_wrap || s->count_wrap_warned)
        return;
    // Latched before the notification goes out, so repeated calls with a high value, or a call
    // made from inside the callback, do not report again.
    s->count_wrap_warned = 1;
    if (pdcp_is_async(s) && s->config.task_sched) {
        if (!pdcp_is_closing(s))
            post_task(s, count_wrap_task);
    } else {
        s->config.on_count_wrap(s->config.cb_opaque);
    }
}

// Unlike the COUNT-wrap notice this has no latch: each failure passed in is reported, unless an
// asynchronous entity is closing.
void
pdcp_notify_integrity_failure(PdcpEntity *s)
{
    if (!s->config.on_integrity_failure)
        return;
    if (pdcp_is_async(s) && s->config.task_sched) {
        if (!pdcp_is_closing(s))
            post_task(s, integrity_failure_task);
    } else {
        s->config.on_integrity_failure(s->config.cb_opaque);
    }
}

// Carries a list to a worker. It lives on the heap because the caller's list head may be a local
// variable, as it is in pdcp_end().
typedef struct FreeListJob {
    ListHead list;
} FreeListJob;

static void
free_packets(ListHead *list)
{
    while (!list_empty(list)) {
        ListHead *e = list->next;
        list_del(e);
        tvk_free(pdcp_pkt_of_link(e));
    }
}

static void
free_list_job(DsuJob *, void *opaque, int)
{
    auto *j = static_cast<FreeListJob *>(opaque);
    free_packets(&j->list);
    tvk_free(j);
}

// Empties the list at once but leaves the freeing to a low-priority job. The job refers only to
// its own list and not to the entity, so it may run after the entity is gone. If the job cannot be
// allocated, the packets are freed right here.
void
pdcp_free_list_later(PdcpEntity *s, ListHead *list)
{
    if (list_empty(list))
        return;
    auto *j = tvk_new<FreeListJob>();
    if (!j) {
        free_packets(list);
        return;
    }
    init_list_head(&j->list);
    // The entries must be relinked to the new head. Copying the head alone would leave the first
    // and last entries pointing at the caller's old one.
    list_splice_tail_init(list, &j->list);
    dsu_thread_pool_add1(s->config.thread_pool, nullptr, free_list_job, j, DSU_JOB_PRIO_LOW);
}

void
pdcp_wait_rx_jobs(PdcpEntity *s)
{
    // The job lists exist only in asynchronous mode, and pdcp_end() clears the flag after its last
    // wait. In both other states there is nothing to wait for.
    if (s->jobs_inited)
        dsu_job_list_wait(&s->rx_jobs, 0);
}

void
pdcp_wait_tx_jobs(PdcpEntity *s)
{
    if (s->jobs_inited)
        dsu_job_list_wait(&s->tx_jobs, 0);
}

/* ---- Has-data rule ---- */

void
pdcp_update_has_data(PdcpEntity *s)
{
    // Queued SDUs are held back while received status reports are still being processed. A pending
    // status report of our own does not wait for that and is offered on both paths.
    bool ready = s->recv_status_report.jobs == 0 && s->tx_fifo.count > 0;
    // The balance picks the path: -1 offers data on the primary only, 1 on the secondary only, and
    // 0 on both.
    uint8_t primary = s->status_report_pending || (ready && s->split.balance < 1);
    if (primary != s->has_data) {
        // Callbacks fire only on a change. The new state is stored first, so a callback that leads
        // back into this function sees it and does not notify again.
        s->has_data = primary;
        if (s->config.on_has_data)
            s->config.on_has_data(s->config.cb_opaque, primary);
    }
    if (s->paths.count > 1) {
        uint8_t secondary = s->status_report_pending || (ready && s->split.balance >= 0);
        if (secondary != s->paths.secondary.has_data) {
            s->paths.secondary.has_data = secondary;
            if (s->paths.secondary.on_has_data)
                s->paths.secondary.on_has_data(s->paths.secondary.opaque, secondary);
        }
    }
}

/* ---- Data hooks ---- */

static void
hook_point_fill(PdcpEntity *s, TvkHookPoint *pt, int id, uint8_t *data, int len, int max_len,
                int profile, int sn_bits)
{
    hook_point_init(pt, id, data, len, max_len);
    PdcpHookInfo info{};
    info.ue_id = s->config.ue_id;
    // Hooks see 1 for an SRB and 2 for everything else, MRBs included.
    info.mode = s->config.mode == PDCP_MODE_SRB ? 1 : 2;
    info.security = s->security_active ? 1 : 0;
    info.sn_bits = (uint8_t)sn_bits;
    info.rb_id = s->config.rb_id;
    info.profile = (uint8_t)profile;
    memcpy(pt->info, &info, sizeof(info));
}

// Returns the length after the hook ran, the unchanged length if no hook is set, or -1 if the
// result does not fit. The data that counts is in buf on return, wherever the hook placed it.
int
pdcp_hook_modify(PdcpEntity *s, int id, uint8_t *buf, int len, int limit, int profile)
{
    TvkHookCtx *h = s->config.hook;
    if (!h || !h->modify)
        return len;
    TvkHookPoint pt;
    hook_point_fill(s, &pt, id, buf, len, limit, profile, s->config.tx_sn_bits);
    h->modify(h, &pt);
    int n = pt.data_len;
    bool bad = n < 0 || n > limit;
    // A hook may point data at a buffer of its own. That buffer then belongs to this function: it
    // is copied back if it fits and freed either way.
    if (pt.data != buf) {
        if (!bad && n > 0)
            memcpy(buf, pt.data, (size_t)n);
        tvk_free(pt.data);
    }
    if (bad) {
        // A hook that hands back more than the PDU can carry: drop the data,
        // never the process.
        s->hook_drops++;
        pdcp_log(s, LOG_LEVEL_WARN, PDCP_DIR_TX,
                 "data hook returned %d bytes (limit %d): dropped\n", n, limit);
        return -1;
    }
    return n;
}

void
pdcp_hook_observe(PdcpEntity *s, int id, uint8_t *data, int len, int profile)
{
    TvkHookCtx *h = s->config.hook;
    if (!h || !h->observe)
        return;
    TvkHookPoint pt;
    // The limit of -1 is for observers, which have no room to grow the data.
    hook_point_fill(s, &pt, id, data, len, -1, profile, s->config.rx_sn_bits);
    h->observe(h, &pt);
    if (pt.data != data)
        tvk_free(pt.data); // an observer has no business replacing data
}

/* ---- Creation ---- */

uint32_t
pdcp_nr_threshold(int sn_bits)
{
    // For 12 bits the shift is 10 and the result 0xfffffc00, so the last 1024 COUNT values lie at
    // or above it. Widths under 2 are split off because the shift count would be negative.
    return sn_bits < 2 ? 0xffffffffu : (0xffffffffu << (sn_bits - 2));
}

uint32_t
pdcp_lte_threshold(int sn_bits)
{
    // Gives the largest value that fits in the bits the SN leaves free in 32: for a 5-bit SN that
    // is 0x07ffffff, or 27 bits. Shifting by 32 or more is undefined, hence the guard.
    return sn_bits >= 32 ? 0 : 0xffffffffu >> sn_bits;
}

static uint32_t
rohc_random(void *opaque, int)
{
    return opaque ? rnd_next_u32(static_cast<RndState *>(opaque)) : 0;
}

static bool
width_in(int w, std::initializer_list<int> set)
{
    for (int v : set)
        if (v == w)
            return true;
    return false;
}

// Checks the configuration and also alters it: SRBs get maci_present set. It must run before
// pdcp_init() derives the buffer size from that flag.
static void
check_config(PdcpEntity *s)
{
    const PdcpConfig &c = s->config;
    switch (c.mode) {
    case PDCP_MODE_SRB:
        TVK_ASSERT((s->config.rat == PDCP_RAT_LTE && s->config.tx_sn_bits == 5 &&
                    s->config.rx_sn_bits == 5) ||
                   (s->config.rat == PDCP_RAT_NR && s->config.tx_sn_bits == 12 &&
                    s->config.rx_sn_bits == 12));
        s->config.maci_present = 1;
        TVK_ASSERT(s->config.kpi.update_stats == NULL);
        break;
    case PDCP_MODE_DRB_RLC_AM:
    case PDCP_MODE_DRB_RLC_UM:
        if (c.rat == PDCP_RAT_LTE) {
            TVK_ASSERT(width_in(s->config.tx_sn_bits, {7, 12, 15, 18}));
            TVK_ASSERT(width_in(s->config.rx_sn_bits, {7, 12, 15, 18}));
        } else {
            TVK_ASSERT(width_in(s->config.tx_sn_bits, {12, 18}));
            TVK_ASSERT(width_in(s->config.rx_sn_bits, {12, 18}));
        }
        break;
    case PDCP_MODE_MRB:
        TVK_ASSERT(s->config.rat == PDCP_RAT_NR);
        // An MRB carries data one way: the UE only receives and the network only sends. The unused
        // direction must have width 0, which gives it a zero header length and mask.
        if (c.is_ue) {
            TVK_ASSERT(s->config.tx_sn_bits == 0);
            TVK_ASSERT(width_in(s->config.rx_sn_bits, {12, 18}));
        } else {
            TVK_ASSERT(s->config.rx_sn_bits == 0);
            TVK_ASSERT(width_in(s->config.tx_sn_bits, {12, 18}));
        }
        TVK_ASSERT(s->config.kpi.update_stats == NULL);
        break;
    default:
        TVK_ASSERT(s->config.mode <= PDCP_MODE_MRB);
    }
}

PdcpEntity *
pdcp_init(const PdcpConfig *config)
{
    auto *s = tvk_new<PdcpEntity>();
    if (!s)
        return nullptr;
    s->config = *config;
    check_config(s);
    s->tx_h_len = (uint8_t)((s->config.tx_sn_bits + 7) / 8);
    s->rx_h_len = (uint8_t)((s->config.rx_sn_bits + 7) / 8);
    TVK_ASSERT(s->tx_h_len <= PDCP_PDU_HEADER_MAX_LEN);
    TVK_ASSERT(s->rx_h_len <= PDCP_PDU_HEADER_MAX_LEN);
    // For 12 bits the mask is 0xfff and the receive window 2048, half the SN space. Width 0 is
    // handled apart because the window shift would be by -1.
    s->tx_sn_mask = s->config.tx_sn_bits ? (1u << s->config.tx_sn_bits) - 1 : 0;
    s->rx_sn_mask = s->config.rx_sn_bits ? (1u << s->config.rx_sn_bits) - 1 : 0;
    s->rx_window = s->config.rx_sn_bits ? 1u << (s->config.rx_sn_bits - 1) : 0;
    s->paths.count = 1;
    s->kpi.idle = 1;
    // This first reference belongs to the creator and is dropped at the end of pdcp_end().
    s->ref_count = 1;
    pdcp_pkt_list_init(&s->tx_fifo);
    pdcp_pkt_list_init(&s->retx_packets);
    pdcp_pkt_list_init(&s->sent);
    pdcp_pkt_list_init(&s->paths.secondary.retx_packets);
    pdcp_pkt_list_init(&s->paths.secondary.sent);
    pdcp_pkt_list_init(&s->recv_status_report.tx_packets);
    init_list_head(&s->rx_packets);
    init_list_head(&s->pdu_list);
    init_list_head(&s->delivered);
    pdcp_tx_reset_state(s);
    pdcp_rx_reset_state(s);
    pthread_mutex_init(&s->mutex, nullptr);

    // A t_reordering of -1 means no reordering timer. Threaded entities use a task and the others
    // a timer on the wheel. pdcp_end() tests the same condition, so the two must stay in step.
    if (s->config.rat == PDCP_RAT_NR && s->config.t_reordering != -1) {
        if (pdcp_is_threaded(s)) {
            s->t_reordering_task = lte_task_new(s->config.task_sched);
            if (!s->t_reordering_task)
                goto fail;
        } else {
            lte_timer_init(s->config.timer_wheel, &s->t_reordering, pdcp_t_reordering_cb, s);
        }
    }
    // Room for the largest SDU, the header and a 4-octet MAC-I. With 1500 octets, a 2-octet header
    // and no MAC-I this is 1502, which the check below raises to 1505.
    s->pdu_buf_size = s->config.sdu_max_len + s->tx_h_len + (s->config.maci_present ? 4 : 0);
    // A status report may need up to 5 header octets.
    if (s->pdu_buf_size < s->config.sdu_max_len + 5)
        s->pdu_buf_size = s->config.sdu_max_len + 5;
    s->pdu_buf = static_cast<uint8_t *>(tvk_malloc((size_t)s->pdu_buf_size));
    if (!s->pdu_buf)
        goto fail;
    if (s->config.discard_timer != 0) {
        // The period is half the discard time, rounded up, and at least 10: a timer of 100 gives
        // 50, while 15 gives 8 and so becomes 10.
        double half = ceil((double)s->config.discard_timer * 0.5);
        s->discard_period = half > 10 ? (int32_t)half : 10;
        lte_timer_init(s->config.timer_wheel, &s->discard_timer, pdcp_discard_timer_cb, s);
    }
    if (s->config.async) {
        dsu_job_list_init(&s->rx_jobs, s->config.thread_pool, DSU_JOB_FLAG_SEQ_BEFORE);
        dsu_job_list_init(&s->tx_jobs, s->config.thread_pool, DSU_JOB_FLAG_SEQ_BEFORE);
        s->jobs_inited = 1;
    }
    if (s->config.rohc) {
        RohcCompConfig cc{};
        cc.max_cid = s->config.max_cid;
        // Small ROHC context identifiers reach only 15, so a higher maximum needs the large
        // format. Compressor and decompressor must be set alike.
        cc.large_cid = s->config.max_cid > 15;
        cc.random = rohc_random;
        cc.random_opaque = s->config.rohc_rnd;
        cc.enable_rtp = s->config.profile0x0001;
        cc.enable_udp = s->config.profile0x0002;
        cc.enable_ip = s->config.profile0x0004;
        cc.ir_period = s->config.ir_period;
        cc.force_ipv4_zero_udp_checksum = s->config.force_ipv4_zero_udp_checksum;
        cc.rohc_ip_id_from_sn = s->config.rohc_ip_id_from_sn;
        s->comp = rohc_comp_new(&cc);
        if (!s->comp)
            goto fail;
        RohcDecompConfig dc{};
        dc.max_cid = s->config.max_cid;
        dc.large_cid = s->config.max_cid > 15;
        dc.feedback = pdcp_rohc_feedback_cb;
        dc.feedback_opaque = s;
        s->decomp = rohc_decomp_new(&dc);
        if (!s->decomp)
            goto fail;
        s->decomp_buf = static_cast<uint8_t *>(tvk_malloc(s->config.sdu_max_len));
        if (!s->decomp_buf)
            goto fail;
    }
    return s;

fail:
    // The jumps here can come before the ROHC contexts, buffers or task are set, so this cleanup
    // needs those fields to have started out null.
    rohc_decomp_free(s->decomp);
    rohc_comp_free(s->comp);
    tvk_free(s->decomp_buf);
    tvk_free(s->pdu_buf);
    lte_task_cancel(&s->t_reordering_task);
    pthread_mutex_destroy(&s->mutex);
    tvk_free(s);
    return nullptr;
}

const PdcpConfig *
pdcp_get_config(const PdcpEntity *s)
{
    return &s->config;
}

int
pdcp_get_rat(const PdcpEntity *s)
{
    return s->config.rat;
}

// Each call gives up one path and the last one ends the entity. The cast makes a count that falls
// below zero read as -1, so a release after pdcp_dec_paths() has already reached 0 still ends it.
void
pdcp_release(PdcpEntity *s)
{
    s->paths.count--;
    if ((int8_t)s->paths.count <= 0)
        pdcp_end(s);
}

// Splicing moves only the links, so the packet and byte counters have to be cleared by hand.
static void
collect(ListHead *dst, PdcpPktList *l)
{
    list_splice_tail_init(&l->list, dst);
    l->count = 0;
    l->bytes = 0;
}

// Order matters: stop the reordering timer, drain the jobs, mark the entity closing, deliver what
// is left, then free the resources. The struct itself lives on until posted tasks have returned
// their references.
void
pdcp_end(PdcpEntity *s)
{
    if (s->config.rat == PDCP_RAT_NR && s->config.t_reordering != -1) {
        pdcp_t_reordering_stop(s);
        lte_task_cancel(&s->t_reordering_task);
    }
    if (s->jobs_inited) {
        // The caller must have flushed collected PDUs into jobs before ending the entity.
        TVK_ASSERT(list_empty(&s->pdu_list));
        dsu_job_list_wait_all(&s->rx_jobs);
        dsu_job_list_wait_all(&s->tx_jobs);
        s->jobs_inited = 0;
        std::atomic_ref<int>(s->closing).store(1, std::memory_order_release);
    }
    // Out-of-sequence SDUs of an in-order NR DRB still go up.
    if (s->config.rat == PDCP_RAT_NR && pdcp_is_drb(s) && !s->config.out_of_order_delivery) {
        while (PdcpPacket *p = pdcp_rx_pop_head(s)) {
            // Gap entries are freed without being passed up; the other entries are delivered in
            // list order.
            if (p->flags & PDCP_PKT_GAP)
                tvk_free(p);
            else
                pdcp_deliver_sdu(s, p);
        }
    }
    ListHead rest;
    init_list_head(&rest);
    collect(&rest, &s->tx_fifo);
    collect(&rest, &s->recv_status_report.tx_packets);
    collect(&rest, &s->retx_packets);
    collect(&rest, &s->paths.secondary.retx_packets);
    collect(&rest, &s->sent);
    collect(&rest, &s->paths.secondary.sent);
    list_splice_tail_init(&s->rx_packets, &rest);
    pdcp_free_list_later(s, &rest);
    if (s->config.discard_timer != 0)
        lte_timer_stop(&s->discard_timer);
    pdcp_kpi_tx_close(s);
    pdcp_deliver_batch(s);
    tvk_free(s->pdu_buf);
    tvk_free(s->paths.secondary.pdu_buf);
    tvk_free(s->decomp_buf);
    tvk_free(s->rx_status);
    rohc_comp_free(s->comp);
    rohc_decomp_free(s->decomp);
    // A task that still holds a reference can keep the struct alive past this point, so no
    // pointers to freed memory are left in it.
    s->pdu_buf = s->paths.secondary.pdu_buf = s->decomp_buf = s->rx_status = nullptr;
    s->comp = nullptr;
    s->decomp = nullptr;
    pthread_mutex_destroy(&s->mutex);
    pdcp_ref_put(s);
}

/* ---- Configuration ---- */

void
pdcp_set_callbacks(PdcpEntity *s, const PdcpConfig *c)
{
    // Workers may be reading these fields, so both job lists are drained before they change. Only
    // the fields below are taken from c; the rest of it is ignored.
    pdcp_wait_rx_jobs(s);
    pdcp_wait_tx_jobs(s);
    s->config.deliver = c->deliver;
    s->config.deliver_opaque = c->deliver_opaque;
    s->config.on_integrity_failure = c->on_integrity_failure;
    s->config.on_count_wrap = c->on_count_wrap;
    s->config.on_has_data = c->on_has_data;
    s->config.cb_opaque = c->cb_opaque;
    s->config.log = c->log;
    s->config.ue_id = c->ue_id;
}

void
pdcp_set_deliver_opaque(PdcpEntity *s, void *opaque)
{
    pdcp_wait_rx_jobs(s);
    s->config.deliver_opaque = opaque;
}

void
pdcp_set_split(PdcpEntity *s, int32_t ul_data_threshold, float r)
{
    s->config.ul_data_threshold = ul_data_threshold;
    s->config.secondary_path_dl_ratio = r;
    s->split.active = 0;
    s->split.primary_weight = s->split.secondary_weight = 0;
    // A ratio of 0.25 gives weights 2500 and 7500 with balance 0. Ratio 1 sends data only to the
    // secondary path and ratio 0 only to the primary. Values outside 0 to 1 leave splitting
    // inactive with balance 0, which offers data on both.
    if (r > 0 && r < 1) {
        s->split.active = 1;
        s->split.primary_weight = (uint16_t)(int)(r * 10000);
        s->split.secondary_weight = (uint16_t)(int)((1 - r) * 10000);
        s->split.balance = 0;
    } else if (r == 1) {
        s->split.balance = 1;
    } else if (r == 0) {
        s->split.balance = -1;
    } else {
        s->split.balance = 0;
    }
    // The balance decides which path is offered data, so both has-data states have to be worked
    // out again.
    pdcp_update_has_data(s);
}

void
pdcp_set_secondary_path(PdcpEntity *s, PdcpHasDataFn *cb, void *opaque)
{
    // With three or more paths counted, a call to clear the callback is ignored and the present
    // one stays.
    if (!cb && s->paths.count >= 3)
        return;
    s->paths.secondary.on_has_data = cb;
    s->paths.secondary.opaque = opaque;
    // Allocated on first use, kept across later calls and freed in pdcp_end().
    if (!s->paths.secondary.pdu_buf)
        s->paths.secondary.pdu_buf = static_cast<uint8_t *>(tvk_malloc((size_t)s->pdu_buf_size));
}

// Each added path needs one more pdcp_release() or pdcp_dec_paths() before the entity can end.
void
pdcp_inc_paths(PdcpEntity *s)
{
    TVK_ASSERT(s->config.rat == PDCP_RAT_NR);
    s->paths.count++;
}

// Only lowers the count. Unlike pdcp_release() it does not end the entity, even at 0.
void
pdcp_dec_paths(PdcpEntity *s)
{
    TVK_ASSERT(s->paths.count > 0);
    s->paths.count--;
}

// Queued receive jobs finish under the old keys before the contexts are swapped. Only the pointers
// are stored and pdcp_end() does not free them, so the contexts stay with the caller and must
// outlive their use here.
void
pdcp_set_security(PdcpEntity *s, CryptoCipherCtx *cipher, CryptoIntegrityCtx *integrity)
{
    pdcp_wait_rx_jobs(s);
    // With ciphering disabled the cipher passed in is ignored, and without a MAC-I so is the
    // integrity context. Security is marked active in either case.
    if (!s->config.ciphering_disabled)
        s->cipher = cipher;
    if (s->config.maci_present)
        s->integrity = integrity;
    s->security_active = 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Changes only the flag. The cipher and integrity contexts stay as pdcp_set_security() left them.
void
pdcp_set_security_active(PdcpEntity *s, uint32_t value)
{
    // Receive jobs already queued read the flag on a worker: they finish
    // under the state they were queued with, as in pdcp_set_security().
    pdcp_wait_rx_jobs(s);
    s->security_active = value;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
