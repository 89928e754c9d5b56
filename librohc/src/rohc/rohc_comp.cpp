// ROHC compressor: RFC 3095 profiles 0x0000, 0x0001, 0x0002 and RFC 3843
// profile 0x0004, with one reference value per field (the last packet sent).
#include "rohc/rohc_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "librohc/rohc.h"

#include <bit>
#include <stddef.h>
#include <string.h>
#include <type_traits>

static_assert(std::is_standard_layout_v<RohcCompCtx>);
static_assert(sizeof(RohcFlowKey) == 48, "the key is compared with memcmp: no hidden padding");

namespace
{

/// What classification found in a packet.
struct PktInfo {
    int profile;
    int ipv6;
    int iplen;  ///< IP header length
    int hdrlen; ///< octets replaced by the compressed header
    RohcFlowKey key;
};

/// Field values of the packet being compressed.
struct NewVals {
    uint16_t sn;
    uint8_t tos;
    uint8_t ttl;
    uint16_t ip_id;
    uint8_t ip_flags;
    uint8_t udp_csum_present;
    uint16_t udp_csum;
    uint8_t rtp_b0;
    uint8_t rtp_b1;
    uint32_t ts;
};

constexpr uint32_t HASH_MUL = 0x9E370001u;

bool
ipv4_header_ok(const uint8_t *p, int len)
{
    if (len < ROHC_IPV4_HLEN || p[0] != 0x45 || rohc_get16(p + 2) != len)
        return false;
    // No fragment: neither MF nor an offset; the reserved flag is not
    // reproduced by the decompressor either.
    if ((rohc_get16(p + 6) & 0xBFFF) != 0)
        return false;
    // The checksum must be the one the decompressor recomputes, octet for
    // octet (0x0000 and 0xFFFF both verify).
    uint8_t h[ROHC_IPV4_HLEN];
    memcpy(h, p, sizeof(h));
    h[10] = h[11] = 0;
    return rohc_ip_checksum(h, ROHC_IPV4_HLEN, 0) == rohc_get16(p + 10);
}

void
classify(const RohcCompConfig *cfg, const uint8_t *p, int len, PktInfo *pi)
{
    memset(pi, 0, sizeof(*pi));
    pi->profile = ROHC_PROFILE_UNCOMPRESSED;
    int ipv6;
    if (len >= 1 && (p[0] >> 4) == 4 && ipv4_header_ok(p, len)) {
        ipv6 = 0;
        pi->iplen = ROHC_IPV4_HLEN;
    } else if (len >= ROHC_IPV6_HLEN && (p[0] >> 4) == 6 && rohc_get16(p + 4) + 40 == len) {
        ipv6 = 1;
        pi->iplen = ROHC_IPV6_HLEN;
    } else {
        return;
    }
    uint8_t proto = ipv6 ? p[6] : p[9];
    int rest = len - pi->iplen;
    const uint8_t *udp = p + pi->iplen;
    bool is_udp = proto == 17 && rest >= ROHC_UDP_HLEN && rohc_get16(udp + 4) == rest;
    bool is_rtp = is_udp && rest - ROHC_UDP_HLEN >= 13 && (udp[ROHC_UDP_HLEN] & 0xCF) == 0x80;
    if (is_rtp && cfg->enable_rtp)
        pi->profile = ROHC_PROFILE_RTP;
    else if (is_udp && cfg->enable_udp)
        pi->profile = ROHC_PROFILE_UDP;
    else if (cfg->enable_ip)
        pi->profile = ROHC_PROFILE_IP;
    else
        return;

    pi->ipv6 = ipv6;
    RohcFlowKey *k = &pi->key;
    k->ipv6 = (uint8_t)ipv6;
    k->protocol = proto;
    if (ipv6) {
        k->flow_label = rohc_get32(p) & 0xFFFFF;
        memcpy(k->src, p + 8, 16);
        memcpy(k->dst, p + 24, 16);
    } else {
        memcpy(k->src, p + 12, 4);
        memcpy(k->dst, p + 16, 4);
    }
    pi->hdrlen = pi->iplen;
    if (pi->profile != ROHC_PROFILE_IP) {
        k->ports = rohc_get32(udp);
        pi->hdrlen += ROHC_UDP_HLEN;
    }
    if (pi->profile == ROHC_PROFILE_RTP) {
        k->ssrc = rohc_get32(udp + ROHC_UDP_HLEN + 8);
        pi->hdrlen += ROHC_RTP_HLEN;
    }
}

uint32_t
ctx_hash(int profile, const RohcFlowKey *k)
{
    uint32_t h = ((uint32_t)profile ^ 123456789u) * HASH_MUL;
    auto mix = [&h](uint32_t w) { h = (h ^ w) * HASH_MUL; };
    if (profile == ROHC_PROFILE_UNCOMPRESSED)
        return h;
    if (k->ipv6) {
        mix(((uint32_t)k->protocol << 20) | k->flow_label);
        for (int i = 0; i < 4; i++)
            mix(rohc_get32(k->src + 4 * i));
        for (int i = 0; i < 4; i++)
            mix(rohc_get32(k->dst + 4 * i));
    } else {
        mix(k->protocol);
        mix(rohc_get32(k->src));
        mix(rohc_get32(k->dst));
    }
    if (profile != ROHC_PROFILE_IP)
        mix(k->ports);
    if (profile == ROHC_PROFILE_RTP)
        mix(k->ssrc);
    return h;
}

bool
ctx_matches(const RohcCompCtx *c, const PktInfo *pi)
{
    return c->inited && c->profile == pi->profile &&
           (pi->profile == ROHC_PROFILE_UNCOMPRESSED ||
            memcmp(&c->key, &pi->key, sizeof(RohcFlowKey)) == 0);
}

RohcCompCtx *
create_context(RohcComp *comp, const PktInfo *pi, uint32_t bucket)
{
    RohcCompCtx *c;
    if (!list_empty(&comp->free_list)) {
        c = list_first_entry(&comp->free_list, RohcCompCtx, list_link);
        TVK_ASSERT(c->inited == 0);
    } else {
        // Recycle the least recently used flow, sparing the shared
        // uncompressed context when it is the oldest.
        ListHead *l = comp->lru_list.next;
        c = list_entry(l, RohcCompCtx, list_link);
        if (c->profile == ROHC_PROFILE_UNCOMPRESSED)
            c = list_entry(l->next, RohcCompCtx, list_link);
        TVK_ASSERT(c->inited);
        list_del(&c->hash_link);
    }
    list_del(&c->list_link);
    list_add_tail(&c->hash_link, &comp->buckets[bucket]);
    list_add_tail(&c->list_link, &comp->lru_list);

    // Everything after the links starts afresh.
    constexpr size_t keep = offsetof(RohcCompCtx, cid);
    uint16_t cid = c->cid;
    memset(reinterpret_cast<char *>(c) + keep, 0, sizeof(*c) - keep);
    c->cid = cid;
    c->inited = 1;
    c->profile = (uint8_t)pi->profile;
    c->key = pi->key;
    c->mode = ROHC_MODE_U;
    c->state = ROHC_STATE_IR;
    if (pi->profile == ROHC_PROFILE_UDP || pi->profile == ROHC_PROFILE_IP) {
        uint32_t r = comp->cfg.random ? comp->cfg.random(comp->cfg.random_opaque, pi->profile) : 0;
        c->sn = (uint16_t)r;
    }
    if (pi->profile == ROHC_PROFILE_RTP)
        c->ts_stride = 1;
    return c;
}

RohcCompCtx *
find_context(RohcComp *comp, const PktInfo *pi, bool *created)
{
    *created = false;
    if (!list_empty(&comp->lru_list)) {
        RohcCompCtx *mru = list_last_entry(&comp->lru_list, RohcCompCtx, list_link);
        if (ctx_matches(mru, pi))
            return mru;
    }
    uint32_t bucket = ctx_hash(pi->profile, &pi->key) >> (32 - comp->hash_bits);
    RohcCompCtx *c;
    list_for_each_entry(c, &comp->buckets[bucket], hash_link)
    {
        if (ctx_matches(c, pi)) {
            list_move_tail(&c->list_link, &comp->lru_list);
            return c;
        }
    }
    *created = true;
    return create_context(comp, pi, bucket);
}

void
read_values(const RohcComp *comp, uint16_t own_sn, const PktInfo *pi, const uint8_t *p, NewVals *nv)
{
    memset(nv, 0, sizeof(*nv));
    const uint8_t *udp = p + pi->iplen;
    const uint8_t *rtp = udp + ROHC_UDP_HLEN;
    if (pi->ipv6) {
        nv->tos = (uint8_t)(((p[0] & 0x0F) << 4) | (p[1] >> 4));
        nv->ttl = p[7];
    } else {
        nv->tos = p[1];
        nv->ttl = p[8];
        nv->ip_id = rohc_get16(p + 4);
        nv->ip_flags = (uint8_t)(((p[6] & 0x40) ? 0x80 : 0) | 0x20);
    }
    if (pi->profile != ROHC_PROFILE_IP) {
        nv->udp_csum = rohc_get16(udp + 6);
        if (!pi->ipv6 && comp->cfg.force_ipv4_zero_udp_checksum)
            nv->udp_csum = 0;
        nv->udp_csum_present = nv->udp_csum != 0;
    }
    if (pi->profile == ROHC_PROFILE_RTP) {
        nv->rtp_b0 = rtp[0];
        nv->rtp_b1 = rtp[1];
        nv->sn = rohc_get16(rtp + 2);
        nv->ts = rohc_get32(rtp + 4);
    } else {
        nv->sn = own_sn;
    }
    if (!pi->ipv6 && comp->cfg.rohc_ip_id_from_sn && (nv->ip_flags & 0x80))
        nv->ip_id = nv->sn;
}

/// Dynamic chain of RFC 3095 5.7.7.4 to 5.7.7.6 and RFC 3843.
void
put_dynamic_chain(RohcWriter *w, const RohcCompCtx *c, const PktInfo *pi, const NewVals *nv,
                  uint32_t ts_stride)
{
    w->put8(nv->tos);
    w->put8(nv->ttl);
    if (!pi->ipv6) {
        w->put16(nv->ip_id);
        w->put8(nv->ip_flags);
    }
    w->put8(0); // no extension headers
    if (pi->profile != ROHC_PROFILE_IP)
        w->put16(nv->udp_csum);
    if (pi->profile != ROHC_PROFILE_RTP) {
        w->put16(nv->sn);
        return;
    }
    w->put8(nv->rtp_b0 | 0x10); // RX: the flags octet follows
    w->put8(nv->rtp_b1);
    w->put16(nv->sn);
    w->put32(nv->ts);
    w->put8(0); // empty CSRC list
    w->put8((uint32_t)((nv->rtp_b0 & 0x10) | ((c->mode & 3) << 2) | 0x01));
    if (ts_stride <= 0x7F)
        w->sdvl_n(ts_stride, 1);
    else if (ts_stride <= 0x3FFF)
        w->sdvl_n(ts_stride, 2);
    else if (ts_stride <= 0x1FFFFF)
        w->sdvl_n(ts_stride, 3);
    else
        w->sdvl_n(ts_stride, 4);
}

void
put_static_chain(RohcWriter *w, const PktInfo *pi)
{
    const RohcFlowKey *k = &pi->key;
    if (pi->ipv6) {
        w->put8(0x60 | (k->flow_label >> 16));
        w->put16(k->flow_label & 0xFFFF);
        w->put8(k->protocol);
        w->put(k->src, 16);
        w->put(k->dst, 16);
    } else {
        w->put8(0x40);
        w->put8(k->protocol);
        w->put(k->src, 4);
        w->put(k->dst, 4);
    }
    if (pi->profile != ROHC_PROFILE_IP)
        w->put32(k->ports);
    if (pi->profile == ROHC_PROFILE_RTP)
        w->put32(k->ssrc);
}

/// IR (with dynamic chain) or IR-DYN.
void
put_ir(RohcComp *comp, RohcWriter *w, const RohcCompCtx *c, const PktInfo *pi, const NewVals *nv,
       bool dyn_only)
{
    int start = w->pos;
    if (rohc_put_type_cid(w->out, &w->pos, w->cap, dyn_only ? ROHC_PT_IR_DYN : ROHC_PT_IR | 1,
                          c->cid, comp->cfg.large_cid) < 0) {
        w->err = true;
        return;
    }
    w->put8((uint32_t)pi->profile);
    int crc_pos = w->pos;
    w->put8(0);
    if (!dyn_only)
        put_static_chain(w, pi);
    put_dynamic_chain(w, c, pi, nv, c->ts_stride);
    if (w->err)
        return;
    w->out[crc_pos] = rohc_crc8_ir(w->out + start, w->pos - start, crc_pos - start);
}

/// Widths tried for an SDVL-extended timestamp beyond the base header bits.
constexpr int ts_ext_widths[] = {0, 7, 14, 21, 29};

/// UO-0 or UOR-2 (with Extension 3) in state SO. @return false when the
/// change cannot be carried and an IR-DYN is needed.
bool
put_compressed(RohcComp *comp, RohcWriter *w, RohcCompCtx *c, const PktInfo *pi, const NewVals *nv,
               const uint8_t *pkt, uint32_t *new_stride)
{
    const bool rtp = pi->profile == ROHC_PROFILE_RTP;
    const int d = (int16_t)(uint16_t)(nv->sn - c->sn);
    if (rtp ? (d < -511 || d > 15872) : (d < -255 || d > 7936))
        return false;

    const bool tos_ch = nv->tos != c->tos;
    const bool ttl_ch = nv->ttl != c->ttl;
    const bool df_ch = !pi->ipv6 && ((nv->ip_flags ^ c->ip_flags) & 0x80);
    const bool ip_ch = tos_ch || ttl_ch || df_ch;
    const bool x_ch = rtp && ((nv->rtp_b0 ^ c->rtp_b0) & 0x10);
    const bool p_ch = rtp && ((nv->rtp_b0 ^ c->rtp_b0) & 0x20);
    const bool pt_ch = rtp && ((nv->rtp_b1 ^ c->rtp_b1) & 0x7F);
    const bool m = rtp && (nv->rtp_b1 & 0x80);

    uint32_t stride = c->ts_stride;
    bool tss = false;
    if (rtp && stride == 1 && c->has_previous && nv->sn == (uint16_t)(c->sn + 1)) {
        // A stride of 0 would leave nothing to scale by: only 2..1000.
        uint32_t inc = nv->ts - c->ts;
        if (inc >= 2 && inc <= 1000) {
            tss = true;
            *new_stride = inc;
        }
    }
    bool off_ch = false;
    if (!pi->ipv6) {
        uint16_t off_new = (uint16_t)(nv->ip_id - nv->sn);
        uint16_t off_old = (uint16_t)(c->ip_id - c->sn);
        off_ch = off_new != off_old;
    }
    const bool rtp_ch = x_ch || p_ch || pt_ch || tss;
    const int zero_udp = !pi->ipv6 && comp->cfg.force_ipv4_zero_udp_checksum;
    const int idsn = !pi->ipv6 && comp->cfg.rohc_ip_id_from_sn && (nv->ip_flags & 0x80);

    bool uo0 = !ip_ch && !off_ch && !rtp_ch;
    if (uo0 && rtp)
        uo0 = d >= -1 && d <= 14 && !m && nv->ts == c->ts + (uint32_t)d * stride;
    else if (uo0)
        uo0 = d >= 1 && d <= 16;

    if (uo0) {
        uint8_t crc = rohc_header_crc(pi->profile, pi->ipv6, zero_udp, idsn, nv->ip_id, pkt, 3);
        uint8_t type = (uint8_t)(((nv->sn & 0x0F) << 3) | crc);
        if (rohc_put_type_cid(w->out, &w->pos, w->cap, type, c->cid, comp->cfg.large_cid) < 0)
            w->err = true;
    } else {
        uint8_t crc = rohc_header_crc(pi->profile, pi->ipv6, zero_udp, idsn, nv->ip_id, pkt, 7);
        bool s;
        int sn_bits;
        if (rtp) {
            s = !rohc_lsb_fits(nv->sn, c->sn, rohc_sn_p(1, 6), 6, 16);
            sn_bits = s ? 14 : 6;
        } else {
            s = !rohc_lsb_fits(nv->sn, c->sn, rohc_sn_p(0, 5), 5, 16);
            sn_bits = s ? 13 : 5;
        }
        uint32_t sn_all = nv->sn & ((1u << sn_bits) - 1);
        uint32_t sn_base = s ? sn_all >> 8 : sn_all;

        // Timestamp: scaled when it keeps the residue of the stride and no
        // new stride is announced.
        bool scaled = false;
        int ts_base_bits = pi->ipv6 ? 6 : 5, ts_ext_bits = 0;
        uint64_t ts_all = 0;
        if (rtp) {
            scaled = !tss && stride != 0 && nv->ts % stride == c->ts % stride;
            uint32_t v = scaled ? nv->ts / stride : nv->ts;
            uint32_t r = scaled ? c->ts / stride : c->ts;
            for (int e : ts_ext_widths) {
                int k = ts_base_bits + e;
                ts_ext_bits = e;
                if (rohc_lsb_fits(v, r, rohc_ts_p(k), k, 32))
                    break;
            }
            int k = ts_base_bits + ts_ext_bits;
            ts_all = k >= 32 ? v : (v & ((1u << k) - 1));
        }
        uint32_t ts_base = (uint32_t)(ts_all >> ts_ext_bits);
        const bool rts = ts_ext_bits > 0;
        const bool x = s || rts || (rtp && !scaled) || off_ch || ip_ch || rtp_ch;

        uint8_t b0, b1;
        if (rtp && pi->ipv6) {
            b0 = (uint8_t)(0xC0 | ((ts_base >> 1) & 0x1F));
            b1 = (uint8_t)(((ts_base & 1) << 7) | (m ? 0x40 : 0) | (sn_base & 0x3F));
        } else if (rtp) {
            // UOR-2-TS: the IP-ID is sequential (RND is never set).
            b0 = (uint8_t)(0xC0 | (ts_base & 0x1F));
            b1 = (uint8_t)(0x80 | (m ? 0x40 : 0) | (sn_base & 0x3F));
        } else {
            b0 = (uint8_t)(0xC0 | (sn_base & 0x1F));
            b1 = (uint8_t)((x ? 0x80 : 0) | crc);
        }
        if (rohc_put_type_cid(w->out, &w->pos, w->cap, b0, c->cid, comp->cfg.large_cid) < 0) {
            w->err = true;
            return true;
        }
        w->put8(b1);
        if (rtp)
            w->put8((x ? 0x80u : 0u) | crc);
        if (x) {
            // Extension 3 (RFC 3095 5.7.5).
            if (rtp)
                w->put8(0xC0 | (s ? 0x20 : 0) | (rts ? 0x10 : 0) | (scaled ? 0x08 : 0) |
                        (off_ch ? 0x04 : 0) | (ip_ch ? 0x02 : 0) | (rtp_ch ? 0x01 : 0));
            else
                w->put8(0xC0 | (s ? 0x20 : 0) | ((c->mode & 3) << 3) | (off_ch ? 0x04 : 0) |
                        (ip_ch ? 0x02 : 0));
            if (ip_ch) {
                uint32_t f = (tos_ch ? 0x80 : 0) | (ttl_ch ? 0x40 : 0);
                if (!pi->ipv6)
                    f |= ((nv->ip_flags & 0x80) ? 0x20 : 0) | 0x04;
                w->put8(f);
            }
            if (s)
                w->put8(sn_all & 0xFF);
            if (rts)
                w->sdvl_n((uint32_t)(ts_all & 0x1FFFFFFF), ts_ext_bits == 7    ? 1
                                                           : ts_ext_bits == 14 ? 2
                                                           : ts_ext_bits == 21 ? 3
                                                                               : 4);
            if (tos_ch)
                w->put8(nv->tos);
            if (ttl_ch)
                w->put8(nv->ttl);
            if (off_ch)
                w->put16((uint16_t)(nv->ip_id - nv->sn));
            if (rtp_ch) {
                // R-PT also whenever P changes: without it a P going back to
                // 0 would never reach the decompressor.
                bool rpt = pt_ch || p_ch || (nv->rtp_b0 & 0x20);
                w->put8(((c->mode & 3) << 6) | (rpt ? 0x20 : 0) | (m ? 0x10 : 0) |
                        ((nv->rtp_b0 & 0x10) ? 0x08 : 0) | (tss ? 0x02 : 0));
                if (rpt)
                    w->put8(((nv->rtp_b0 & 0x20) ? 0x80 : 0) | (nv->rtp_b1 & 0x7F));
                if (tss)
                    w->sdvl_n(*new_stride, *new_stride <= 0x7F ? 1 : 2);
            }
        }
    }
    if (pi->profile != ROHC_PROFILE_IP && nv->udp_csum_present)
        w->put16(nv->udp_csum);
    return true;
}

} // namespace

RohcComp *
rohc_comp_new(const RohcCompConfig *cfg)
{
    if (cfg->max_cid < 1 || cfg->max_cid > ROHC_MAX_CID || (cfg->max_cid > 15 && !cfg->large_cid))
        return nullptr;
    RohcComp *comp = tvk_new<RohcComp>();
    if (!comp)
        return nullptr;
    comp->cfg = *cfg;
    comp->hash_bits = 33 - std::countl_zero((uint32_t)cfg->max_cid);
    comp->nof_buckets = 1u << comp->hash_bits;
    comp->ctx = tvk_new_array<RohcCompCtx>((size_t)cfg->max_cid + 1);
    comp->buckets = tvk_new_array<ListHead>(comp->nof_buckets);
    if (!comp->ctx || !comp->buckets) {
        rohc_comp_free(comp);
        return nullptr;
    }
    for (int i = 0; i <= cfg->max_cid; i++)
        comp->ctx[i].cid = (uint16_t)i;
    rohc_comp_reset(comp);
    return comp;
}

void
rohc_comp_free(RohcComp *comp)
{
    if (!comp)
        return;
    tvk_free(comp->buckets);
    tvk_free(comp->ctx);
    tvk_free(comp);
}

void
rohc_comp_reset(RohcComp *comp)
{
    for (uint32_t i = 0; i < comp->nof_buckets; i++)
        init_list_head(&comp->buckets[i]);
    init_list_head(&comp->free_list);
    init_list_head(&comp->lru_list);
    for (int i = 0; i <= comp->cfg.max_cid; i++) {
        RohcCompCtx *c = &comp->ctx[i];
        c->inited = 0;
        init_list_head(&c->hash_link);
        list_add_tail(&c->list_link, &comp->free_list);
    }
}

int
rohc_compress(RohcComp *comp, uint8_t *out, int out_size, const uint8_t *packet, int len,
              int *out_profile)
{
    if (out_profile)
        *out_profile = 0;
    if (len <= 0 || out_size < len)
        return -1;

    PktInfo pi;
    classify(&comp->cfg, packet, len, &pi);
    if (out_profile)
        *out_profile = pi.profile;

    bool created;
    RohcCompCtx *c = find_context(comp, &pi, &created);
    if (!created) {
        if (c->mode == ROHC_MODE_U && comp->cfg.ir_period > 0 &&
            ++c->refresh_count >= comp->cfg.ir_period) {
            c->refresh_count = 0;
            c->state = ROHC_STATE_IR;
        }
    }

    RohcWriter w = {out, out_size, 0, false};
    if (pi.profile == ROHC_PROFILE_UNCOMPRESSED) {
        uint8_t v = packet[0] >> 4;
        if (c->state == ROHC_STATE_IR || (v != 4 && v != 6)) {
            if (rohc_put_type_cid(out, &w.pos, out_size, ROHC_PT_IR, c->cid, comp->cfg.large_cid) <
                0)
                return -1;
            w.put8(0);
            if (!w.err)
                w.put8(rohc_crc8(out, w.pos, 0xFF));
            w.put(packet, len);
        } else {
            // Normal packet: the first octet of the packet takes the place of
            // the type octet.
            if (rohc_put_type_cid(out, &w.pos, out_size, packet[0], c->cid, comp->cfg.large_cid) <
                0)
                return -1;
            w.put(packet + 1, len - 1);
        }
        if (w.err)
            return -1;
        c->has_previous = 1;
        if (c->mode != ROHC_MODE_R)
            c->state = ROHC_STATE_SO;
        return w.pos;
    }

    // The compressor's own SN of the UDP and IP-only profiles.
    uint16_t own_sn = created ? c->sn : (uint16_t)(c->sn + 1);
    NewVals nv;
    read_values(comp, own_sn, &pi, packet, &nv);

    uint32_t new_stride = 0;
    int state = c->state;
    // A change between a zero and a non-zero UDP checksum is not carried by
    // compressed packets: the decompressor learns it from IR-DYN only.
    if (state == ROHC_STATE_SO && pi.profile != ROHC_PROFILE_IP &&
        nv.udp_csum_present != c->udp_csum_present)
        state = ROHC_STATE_FO;
    if (state == ROHC_STATE_SO && !put_compressed(comp, &w, c, &pi, &nv, packet, &new_stride))
        state = ROHC_STATE_FO;
    if (state != ROHC_STATE_SO)
        put_ir(comp, &w, c, &pi, &nv, state == ROHC_STATE_FO);
    w.put(packet + pi.hdrlen, len - pi.hdrlen);
    if (w.err) {
        // Nothing was sent: the context keeps its references and state, so
        // the peer can still decode what follows.
        return -1;
    }

    c->sn = nv.sn;
    c->tos = nv.tos;
    c->ttl = nv.ttl;
    c->ip_id = nv.ip_id;
    c->ip_flags = nv.ip_flags;
    c->udp_csum_present = nv.udp_csum_present;
    c->udp_csum = nv.udp_csum;
    c->rtp_b0 = nv.rtp_b0;
    c->rtp_b1 = nv.rtp_b1;
    c->ts = nv.ts;
    if (new_stride)
        c->ts_stride = new_stride;
    c->has_previous = 1;
    if (c->mode != ROHC_MODE_R)
        c->state = ROHC_STATE_SO;
    return w.pos;
}

namespace
{

void
apply_feedback(RohcComp *comp, const uint8_t *fb, int size)
{
    int o = 0;
    int cid = 0;
    if (comp->cfg.large_cid) {
        if (size < 2)
            return;
        if ((fb[0] & 0x80) == 0) {
            cid = fb[0];
            o = 1;
        } else if ((fb[0] & 0xC0) == 0x80) {
            cid = ((fb[0] & 0x3F) << 8) | fb[1];
            o = 2;
        } else {
            return;
        }
    } else if ((fb[0] & 0xF0) == ROHC_PT_ADD_CID) {
        cid = fb[0] & 0x0F;
        o = 1;
    }
    int rest = size - o;
    if (rest < 2) // FEEDBACK-1 (or nothing) is not acted on
        return;
    if (cid > comp->cfg.max_cid || !comp->ctx[cid].inited)
        return;
    RohcCompCtx *c = &comp->ctx[cid];
    int acktype = fb[o] >> 6;
    int mode = (fb[o] >> 4) & 3;
    if (acktype == 3 || mode == 0)
        return;
    int crc_pos = -1;
    for (int p = o + 2; p < size;) {
        int type = fb[p] >> 4, olen = fb[p] & 0x0F;
        if (olen > size - p - 1)
            return;
        if (type == 1) { // CRC
            if (olen != 1)
                return;
            crc_pos = p + 1;
        } else if (type == 4 && olen != 1) { // SN
            return;
        }
        p += 1 + olen;
    }
    if (crc_pos >= 0) {
        if (rohc_crc8_ir(fb, size, crc_pos) != fb[crc_pos])
            return;
        c->mode = mode;
    }
    if (c->mode == ROHC_MODE_U)
        return;
    switch (acktype) {
    case 0: // ACK
        if (c->state == ROHC_STATE_IR)
            c->state = ROHC_STATE_FO;
        else if (c->state == ROHC_STATE_FO)
            c->state = ROHC_STATE_SO;
        break;
    case 1: // NACK
        if (c->state == ROHC_STATE_SO)
            c->state = ROHC_STATE_FO;
        break;
    default: // STATIC-NACK
        c->state = ROHC_STATE_IR;
        break;
    }
}

} // namespace

void
rohc_comp_feedback(RohcComp *comp, const uint8_t *data, int len)
{
    int pos = 0;
    while (pos < len) {
        if ((data[pos] & 0xF8) != ROHC_PT_FEEDBACK)
            return;
        int code = data[pos] & 7, hdr = 1, size = code;
        if (code == 0) {
            if (len - pos < 2)
                return;
            size = data[pos + 1];
            hdr = 2;
            if (size == 0)
                return;
        }
        if (size > len - pos - hdr)
            return;
        apply_feedback(comp, data + pos + hdr, size);
        pos += hdr + size;
    }
}

void
rohc_comp_feedback_fn(void *opaque, const uint8_t *data, int len)
{
    rohc_comp_feedback(static_cast<RohcComp *>(opaque), data, len);
}
