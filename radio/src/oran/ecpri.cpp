// eCPRI transport of an RF port: receive buffer pool with reference counts,
// batched reads split into messages, the write path, start of frame, the
// debug dump and the O-RAN settings of the port.
#include "radio/ecpri.h"

#include "common/json.h"
#include "common/json_field.h"
#include "common/log.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/fifo.h"
#include "radio/oran.h"
#include "radio/trx.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr int IDLE_SLEEP_US = 30;

bool
s72_enabled(LogCtx *log, int level)
{
    return log && log->level[LOG_LAYER_S72] >= level;
}

void
offer(EcpriEndpoint *ep, int slot, EcpriPacket *rec)
{
    memset(rec->meta, 0, sizeof(rec->meta));
    rec->desc.data = rec->storage;
    rec->desc.len = ep->max_pdu;
    rec->desc.reserved = 0;
    rec->desc.time = -1;
    rec->desc.flag = 0;
    ep->batch_rec[slot] = rec;
    ep->batch[slot] = &rec->desc;
}

void
ring_put(EcpriEndpoint *ep, int idx)
{
    ep->free_ring[ep->ring_write & (uint32_t)ep->mask] = idx;
    ep->ring_write++;
}

// Hands each message of one packet to the handler (byte 0 must be 0x10 to
// 0x1F; a size running past the packet, or C = 0, ends the walk).
void
walk_messages(EcpriEndpoint *ep, EcpriPacket *pkt)
{
    const uint8_t *data = pkt->desc.data;
    int64_t len = pkt->desc.len;
    int64_t off = 0;
    while (len - off >= 4) {
        const uint8_t *m = data + off;
        int size = (m[2] << 8) | m[3];
        if (len - off - 4 < size || m[0] < 0x10 || m[0] > 0x1F)
            break;
        ep->cfg.handler(ep->cfg.opaque, pkt, m + 4, size, m[1]);
        if (!(m[0] & 1))
            break;
        off = (off + 4 + size + 3) & ~(int64_t)3;
        if (off >= len)
            break;
    }
}

} // namespace

int
ecpri_init(EcpriEndpoint *ep, const EcpriEndpointConfig *cfg, int max_pdu)
{
    const EcpriEndpointConfig *p = cfg;
    TVK_ASSERT(p->count > 0);
    memset(ep, 0, sizeof(*ep));
    ep->cfg = *cfg;
    int n = 2;
    while (n < cfg->count)
        n <<= 1;
    ep->count = n;
    ep->mask = n - 1;
    ep->max_pdu = max_pdu;
    int batch = cfg->batch_size > 0 ? cfg->batch_size : 1;
    ep->pkts = tvk_new_array<EcpriPacket>((size_t)n);
    ep->batch = tvk_new_array<TrxPacketDesc *>((size_t)batch);
    ep->batch_rec = tvk_new_array<EcpriPacket *>((size_t)batch);
    ep->free_ring = tvk_new_array<int32_t>((size_t)n);
    ep->ret = lff_create(n, -1);
    if (!ep->pkts || !ep->batch || !ep->batch_rec || !ep->free_ring || !ep->ret)
        goto fail;
    for (int i = 0; i < n; i++) {
        EcpriPacket *r = &ep->pkts[i];
        r->ep = ep;
        r->index = i;
        r->storage = static_cast<uint8_t *>(tvk_malloc((size_t)(max_pdu > 0 ? max_pdu : 1)));
        if (!r->storage)
            goto fail;
        ep->free_ring[i] = i;
    }
    ep->ring_write = (uint32_t)n;
    ep->ring_read = 0;
    return 0;
fail:
    ecpri_end(ep);
    return -1;
}

void
ecpri_end(EcpriEndpoint *ep)
{
    if (ep->pkts) {
        for (int i = 0; i < ep->count; i++)
            tvk_free(ep->pkts[i].storage);
    }
    tvk_free(ep->batch);
    tvk_free(ep->batch_rec);
    tvk_free(ep->pkts);
    tvk_free(ep->free_ring);
    if (ep->ret)
        lff_free(ep->ret);
    ep->batch = nullptr;
    ep->batch_rec = nullptr;
    ep->pkts = nullptr;
    ep->free_ring = nullptr;
    ep->ret = nullptr;
}

void
ecpri_packet_hold(EcpriPacket *pkt)
{
    std::atomic_ref<int32_t>(pkt->ref_count).fetch_add(1, std::memory_order_relaxed);
}

void
ecpri_packet_release(EcpriPacket *pkt)
{
    if (std::atomic_ref<int32_t>(pkt->ref_count).fetch_sub(1, std::memory_order_acq_rel) == 1)
        lff_push(pkt->ep->ret, pkt->index);
}

int
ecpri_trx_read(EcpriEndpoint *ep, TrxDriverState *drv, int port)
{
    int batch = ep->cfg.batch_size;
    if (batch < 1) {
        usleep(IDLE_SLEEP_US);
        return 0;
    }
    // Returned buffers first, then the free ring for the slots still empty.
    int slot = 0;
    int idx;
    while (slot < batch && lff_pop(ep->ret, &idx)) {
        if (ep->batch_rec[slot])
            ring_put(ep, ep->batch_rec[slot]->index);
        offer(ep, slot, &ep->pkts[idx]);
        slot++;
    }
    for (int i = 0; i < batch; i++) {
        if (ep->batch_rec[i])
            continue;
        if (ep->ring_read == ep->ring_write)
            break;
        int k = ep->free_ring[ep->ring_read & (uint32_t)ep->mask];
        ep->ring_read++;
        offer(ep, i, &ep->pkts[k]);
    }
    // Offered slots are contiguous from 0: the FIFO fills from 0 and empty
    // slots are filled in order.
    int offered = 0;
    while (offered < batch && ep->batch_rec[offered])
        offered++;
    if (offered == 0) {
        usleep(IDLE_SLEEP_US);
        return 0;
    }
    TrxPacketMeta meta;
    memset(&meta, 0, sizeof(meta));
    meta.flags = 2;
    meta.count8 = (uint8_t)(offered > 255 ? 255 : offered);
    int n = trx_read_packets(drv, ep->batch, offered, port, &meta);
    if (n <= 0)
        return n;
    if (n > offered)
        n = offered;
    bool dump = s72_enabled(ep->cfg.log, LOG_LEVEL_DEBUG);
    for (int i = 0; i < n; i++) {
        EcpriPacket *pkt = ep->batch_rec[i];
        ep->batch_rec[i] = nullptr;
        ep->batch[i] = nullptr;
        TVK_ASSERT(std::atomic_ref<int32_t>(pkt->ref_count).load() == 0);
        std::atomic_ref<int32_t>(pkt->ref_count).store(1);
        if (pkt->desc.len > ep->max_pdu)
            pkt->desc.len = ep->max_pdu;
        if (pkt->desc.len < 0)
            pkt->desc.len = 0;
        if (dump)
            ecpri_dump_packet(ep, pkt->desc.data, (int)pkt->desc.len, 0);
        walk_messages(ep, pkt);
        ecpri_packet_release(pkt);
    }
    // Slots the driver did not fill move down so that offered slots stay
    // contiguous from 0.
    int w = 0;
    for (int i = n; i < offered; i++) {
        ep->batch_rec[w] = ep->batch_rec[i];
        ep->batch[w] = ep->batch[i];
        ep->batch_rec[i] = nullptr;
        ep->batch[i] = nullptr;
        w++;
    }
    return n;
}

void
ecpri_trx_write(EcpriEndpoint *ep, TrxDriverState *drv, const EcpriPacketArray *arr, int port,
                TrxPacketMeta *meta)
{
    TrxPacketDesc *stack_ptrs[64];
    TrxPacketDesc **ptrs = stack_ptrs;
    if (arr->count > 64) {
        ptrs = tvk_new_array<TrxPacketDesc *>((size_t)arr->count);
        if (!ptrs)
            return;
    }
    bool dump = ep && s72_enabled(ep->cfg.log, LOG_LEVEL_DEBUG);
    for (int i = 0; i < arr->count; i++) {
        ptrs[i] = &arr->pkts[i];
        if (dump)
            ecpri_dump_packet(ep, arr->pkts[i].data, (int)arr->pkts[i].len, 1);
    }
    trx_write_packets(drv, ptrs, arr->count, port, meta);
    if (ptrs != stack_ptrs)
        tvk_free(ptrs);
}

/* ---- Start of frame ---- */

int
ecpri_build_sof(uint8_t *buf, int frame, int subframe, int slot)
{
    buf[0] = 0x10;
    buf[1] = ECPRI_MSG_SOF;
    buf[2] = 0;
    buf[3] = 4;
    buf[4] = (uint8_t)(frame >> 8);
    buf[5] = (uint8_t)frame;
    buf[6] = (uint8_t)subframe;
    buf[7] = (uint8_t)slot;
    return ORAN_SOF_LEN;
}

static void sof_error(EcpriEndpoint *ep, const uint8_t *payload, int size, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));

static void
sof_error(EcpriEndpoint *ep, const uint8_t *payload, int size, const char *fmt, ...)
{
    LogCtx *log = ep->cfg.log;
    if (!s72_enabled(log, LOG_LEVEL_WARN))
        return;
    va_list ap;
    va_start(ap, fmt);
    lte_log_start(log, LOG_LAYER_S72, LOG_LEVEL_WARN);
    lte_vlog(log, fmt, ap);
    lte_log_add_hexdump(log, payload, size);
    lte_log_stop(log);
    va_end(ap);
}

int
ecpri_parse_sof(EcpriEndpoint *ep, const uint8_t *payload, int size, int mu, int *frame,
                int *subframe, int *slot)
{
    if (size < 4) {
        sof_error(ep, payload, size, "%d eCPRI: invalid SOF payload length\n", (int)ep->cfg.port);
        return -1;
    }
    int f = (payload[0] << 8) | payload[1], sf = payload[2], sl = payload[3];
    if (f > 1023 || sf > 9 || sl >= (1 << mu)) {
        sof_error(ep, payload, size, "%d eCPRI: invalid start of slot: %d %d %d\n",
                  (int)ep->cfg.port, f, sf, sl);
        return -1;
    }
    *frame = f;
    *subframe = sf;
    *slot = sl;
    return 0;
}

void
ecpri_oran_log(void *opaque, int level, const char *format, va_list ap)
{
    EcpriEndpoint *ep = static_cast<EcpriEndpoint *>(opaque);
    LogCtx *log = ep->cfg.log;
    if (!s72_enabled(log, level + 1))
        return;
    lte_log_start(log, LOG_LAYER_S72, level + 1);
    lte_log_printf(log, "%d ", (int)ep->cfg.port);
    lte_vlog(log, format, ap);
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

/* ---- Debug dump ---- */

namespace
{

struct Out {
    char *p;
    int size, len;
};

void outf(Out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void
outf(Out *o, const char *fmt, ...)
{
    if (o->len >= o->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o->p + o->len, (size_t)(o->size - o->len), fmt, ap);
    va_end(ap);
    if (n > 0)
        o->len = o->len + n < o->size ? o->len + n : o->size - 1;
}

// One message; @return false when its bytes ran out (" [overrun]" written).
bool
format_message(Out *o, const uint8_t *m, int avail)
{
    outf(o, " type=");
    int type = m[1];
    int size = (m[2] << 8) | m[3];
    int len = size + 4 < avail ? size + 4 : avail;
    if (type == ECPRI_MSG_SOF) {
        outf(o, "SOF");
        if (len < 8)
            return false;
        outf(o, " frame=%d sf=%d slot=%d", (m[4] << 8) | m[5], m[6], m[7]);
        return true;
    }
    if (type != ECPRI_MSG_IQ && type != ECPRI_MSG_RTC) {
        outf(o, "0x%02x", type);
        return true;
    }
    outf(o, type == ECPRI_MSG_RTC ? "CTRL" : "IQ");
    OranMsgHeader h;
    if (oran_parse_header(m, len, &h) < 0)
        return false;
    outf(o, " len=%d rtc_id=0x%04x seq_id=0x%02x dir=%s frame=%d sf=%d slot=%d symb=%d", size + 4,
         h.pcid, h.seq_id, h.data_dir == 1 ? "DL" : "UL", h.frame_id, h.subframe, h.slot,
         h.start_symbol);
    const uint8_t *p = m + ORAN_HDR_LEN;
    int left = len - ORAN_HDR_LEN;
    if (type == ECPRI_MSG_RTC) {
        if (left < 4)
            return false;
        int n_sect = p[0], st = p[1];
        outf(o, " n_sect=%d sect_type=%d", n_sect, st);
        int sec_len;
        if (st == 1) {
            outf(o, " compr=0x%02x", p[2]);
            p += 4;
            left -= 4;
            sec_len = 8;
        } else if (st == 3) {
            if (left < 8)
                return false;
            outf(o, " time_offset=%d frame_st=0x%02x cp_len=%d compr=0x%02x", (p[2] << 8) | p[3],
                 p[4], (p[5] << 8) | p[6], p[7]);
            p += 8;
            left -= 8;
            sec_len = 12;
        } else {
            return true;
        }
        for (int i = 0; i < n_sect; i++) {
            if (left < sec_len)
                return false;
            int sid = (p[0] << 4) | (p[1] >> 4);
            int start = ((p[1] & 3) << 8) | p[2];
            int mask = (p[4] << 4) | (p[5] >> 4);
            outf(o, " [sect_id=0x%03x start_prb=%d n_prb=%d mask=0x%03x n_symb=%d", sid, start,
                 p[3], mask, p[5] & 0xF);
            if (st == 3) {
                int32_t fo = (p[8] << 16) | (p[9] << 8) | p[10];
                fo = (int32_t)((uint32_t)fo << 8) >> 8;
                outf(o, " fs=%d", fo);
            }
            outf(o, "]");
            p += sec_len;
            left -= sec_len;
        }
    } else {
        if (left < 4)
            return false;
        outf(o, " sect_id=0x%03x start_prb=%d n_prb=%d", (p[0] << 4) | (p[1] >> 4),
             ((p[1] & 3) << 8) | p[2], p[3]);
    }
    return true;
}

} // namespace

int
ecpri_format_packet(char *out, int size, int64_t port, const uint8_t *data, int length)
{
    Out o = {out, size, 0};
    out[0] = 0;
    outf(&o, "%d", (int)port);
    int off = 0;
    while (length - off >= 4) {
        const uint8_t *m = data + off;
        if (!format_message(&o, m, length - off)) {
            outf(&o, " [overrun]\n");
            return o.len;
        }
        int size_m = (m[2] << 8) | m[3];
        if (!(m[0] & 1))
            break;
        off = (off + 4 + size_m + 3) & ~3;
        if (off >= length)
            break;
    }
    if (length - off < 4 && off == 0) {
        outf(&o, " [overrun]\n");
        return o.len;
    }
    outf(&o, "\n");
    return o.len;
}

void
ecpri_dump_packet(EcpriEndpoint *ep, const uint8_t *data, int length, int dir)
{
    LogCtx *log = ep->cfg.log;
    if (!log)
        return;
    char line[2048];
    ecpri_format_packet(line, sizeof(line), ep->cfg.port, data, length);
    lte_log_start(log, LOG_LAYER_S72, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, -1, dir, -1);
    lte_log_printf(log, "%s", line);
    lte_log_add_hexdump(log, data, length);
    lte_log_stop(log);
}

/* ---- Configuration ---- */

static int
ecpri_parse_port_map(const JSONValue *obj, const char *name, int n, int8_t *map, int8_t *rev)
{
    JSONValue *arr = nullptr;
    if (json_get_array_opt(obj, name, &arr) < 0)
        return -1;
    if (!arr)
        return 0;
    if (json_array_length(arr) != n) {
        json_error(arr, "array must have %d values", n);
        return -1;
    }
    int8_t m[ECPRI_MAX_PORTS], r[ECPRI_MAX_PORTS];
    memset(m, (int8_t)ECPRI_MAP_UNUSED, sizeof(m));
    memset(r, (int8_t)ECPRI_MAP_UNUSED, sizeof(r));
    for (int i = 0; i < n; i++) {
        int port;
        if (json_get_array_int_range(arr, i, 0, ECPRI_MAX_PORTS - 1, &port) < 0)
            return -1;
        if (r[port] != (int8_t)ECPRI_MAP_UNUSED) {
            json_error(json_array_get(arr, i), "port %d defined twice", port);
            return -1;
        }
        m[i] = (int8_t)port;
        r[port] = (int8_t)i;
    }
    memcpy(map, m, sizeof(m));
    memcpy(rev, r, sizeof(r));
    return 0;
}

static void
map_take(int8_t *dst, int8_t *dst_rev, const int8_t *src, int n)
{
    memset(dst, (int8_t)ECPRI_MAP_UNUSED, ECPRI_MAX_PORTS);
    memset(dst_rev, (int8_t)ECPRI_MAP_UNUSED, ECPRI_MAX_PORTS);
    for (int i = 0; i < n; i++) {
        dst[i] = src[i];
        if (src[i] != (int8_t)ECPRI_MAP_UNUSED)
            dst_rev[(uint8_t)src[i]] = (int8_t)i;
    }
}

int
ecpri_parse_config(const JSONValue *obj, EcpriConfig *cfg, int n_dl, int n_ul)
{
    memset(cfg, 0, sizeof(*cfg));
    int rtc = 0, gen = 0, dbg = 0, rel = 0, hdr = 0;
    if (json_get_int_range_opt(obj, "rtc_id", 0, 65535, 0, &rtc) < 0 ||
        json_get_bool_opt(obj, "gen_prb0", 0, &gen) < 0 ||
        json_get_bool_opt(obj, "debug", 0, &dbg) < 0 ||
        json_get_bool_opt(obj, "relative_symbol", 0, &rel) < 0 ||
        json_get_int_range_opt(obj, "ud_comp_hdr", 0, 255, 0, &hdr) < 0)
        return -1;
    if (hdr != 0 && hdr != 0x81 && hdr != 0x91 && hdr != 0xC1 && hdr != 0xE1) {
        JSONValue *v = json_object_get(obj, "ud_comp_hdr");
        json_error(v ? v : obj, "unsupported ud_comp_hdr");
        return -1;
    }
    if (n_dl < 0 || n_ul < 0 || n_dl > ECPRI_MAX_PORTS || n_ul > ECPRI_MAX_PORTS) {
        json_error(obj, "unsupported antenna count");
        return -1;
    }
    cfg->rtc_id = (uint16_t)rtc;
    cfg->gen_prb0 = (uint8_t)gen;
    cfg->debug = (uint8_t)dbg;
    cfg->relative_symbol = (uint8_t)rel;
    cfg->ud_comp_hdr = hdr;
    int n = n_dl > n_ul ? n_dl : n_ul;
    int8_t map[ECPRI_MAX_PORTS], rev[ECPRI_MAX_PORTS];
    memset(map, (int8_t)ECPRI_MAP_UNUSED, sizeof(map));
    memset(rev, (int8_t)ECPRI_MAP_UNUSED, sizeof(rev));
    for (int i = 0; i < n; i++) {
        map[i] = (int8_t)i;
        rev[i] = (int8_t)i;
    }
    if (ecpri_parse_port_map(obj, "port_mapping", n, map, rev) < 0)
        return -1;
    map_take(cfg->ul_port_map, cfg->ul_port_rev, map, n_ul);
    map_take(cfg->dl_port_map, cfg->dl_port_rev, map, n_dl);
    if (ecpri_parse_port_map(obj, "port_mapping_ul", n_ul, cfg->ul_port_map, cfg->ul_port_rev) <
                0 ||
        ecpri_parse_port_map(obj, "port_mapping_dl", n_dl, cfg->dl_port_map, cfg->dl_port_rev) < 0)
        return -1;
    memcpy(cfg->prach_port_map, cfg->ul_port_map, ECPRI_MAX_PORTS);
    memcpy(cfg->prach_port_rev, cfg->ul_port_rev, ECPRI_MAX_PORTS);
    if (ecpri_parse_port_map(obj, "port_mapping_prach", n_ul, cfg->prach_port_map,
                             cfg->prach_port_rev) < 0)
        return -1;
    return 0;
}
