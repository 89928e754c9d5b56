// ROHC decompressor: RFC 3095 profiles 0x0000, 0x0001, 0x0002 and RFC 3843
// profile 0x0004. Every read is bounded by the input and every write by the
// output buffer: packets come from the radio and are not trusted.
#include "rohc/rohc_priv.h"

#include "libcutils/alloc.h"
#include "librohc/rohc.h"

#include <string.h>

namespace
{

enum {
    DF_FLAG = 0x80,
    RND_FLAG = 0x40,
    NBO_FLAG = 0x20,
};

inline uint16_t
bswap16(uint16_t v)
{
    return (uint16_t)((v >> 8) | (v << 8));
}

/// Extension header list octet (RFC 3095 5.8.6): only an empty list is taken.
bool
skip_empty_list(RohcReader *r)
{
    uint32_t b = r->get8();
    if (b == 0x00 || b == 0x10)
        return !r->err;
    if (b == 0x20 || b == 0x30) {
        r->get8(); // gen_id
        return !r->err;
    }
    return false;
}

bool
parse_static_chain(RohcReader *r, int profile, RohcDecompCtx *t)
{
    uint32_t b = r->get8();
    if (r->err)
        return false;
    if (profile == ROHC_PROFILE_IP)
        b &= 0x7F;
    if (b == 0x40) {
        t->ipv6 = 0;
        t->protocol = (uint8_t)r->get8();
        r->get(t->src, 4);
        r->get(t->dst, 4);
    } else if ((b >> 4) == 6) {
        t->ipv6 = 1;
        t->flow_label = ((b & 0x0F) << 16) | r->get16();
        t->protocol = (uint8_t)r->get8();
        r->get(t->src, 16);
        r->get(t->dst, 16);
    } else {
        return false;
    }
    if (profile != ROHC_PROFILE_IP) {
        t->sport = (uint16_t)r->get16();
        t->dport = (uint16_t)r->get16();
    }
    if (profile == ROHC_PROFILE_RTP)
        t->ssrc = r->get32();
    return !r->err;
}

bool
parse_dynamic_chain(RohcReader *r, int profile, RohcDecompCtx *t)
{
    t->tos = (uint8_t)r->get8();
    t->ttl = (uint8_t)r->get8();
    if (!t->ipv6) {
        t->ip_id = (uint16_t)r->get16();
        t->ip_flags = (uint8_t)(r->get8() & (DF_FLAG | RND_FLAG | NBO_FLAG));
    }
    if (!skip_empty_list(r))
        return false;
    if (profile != ROHC_PROFILE_IP) {
        t->udp_csum = (uint16_t)r->get16();
        t->udp_csum_present = t->udp_csum != 0;
    }
    if (profile != ROHC_PROFILE_RTP) {
        t->sn = (uint16_t)r->get16();
        return !r->err;
    }
    uint32_t b0 = r->get8();
    if ((b0 >> 6) != 2 || (b0 & 0x0F) != 0)
        return false;
    t->rtp_b1 = (uint8_t)r->get8();
    t->sn = (uint16_t)r->get16();
    t->ts = r->get32();
    if (!skip_empty_list(r))
        return false;
    uint32_t x = 0;
    if (b0 & 0x10) { // RX
        uint32_t f = r->get8();
        if (f & 0x02) // TIS
            return false;
        x = f & 0x10;
        if (f & 0x01) { // TSS
            int pos = r->pos;
            uint32_t stride;
            if (rohc_sdvl_get(r->in, &pos, r->len, &stride) < 0)
                return false;
            r->pos = pos;
            t->ts_stride = stride;
        }
    }
    t->rtp_b0 = (uint8_t)((b0 & ~0x10u) | x);
    return !r->err;
}

/// Rebuilds the uncompressed headers (RFC 3095 5.7.7) for @p payload_len
/// octets of payload. @return the header length, or -1 when out is too small
/// or a length field would overflow.
int
build_headers(const RohcDecompCtx *c, uint8_t *out, int out_size, int payload_len)
{
    int iplen = c->ipv6 ? ROHC_IPV6_HLEN : ROHC_IPV4_HLEN;
    int hlen = iplen;
    if (c->profile != ROHC_PROFILE_IP)
        hlen += ROHC_UDP_HLEN;
    if (c->profile == ROHC_PROFILE_RTP)
        hlen += ROHC_RTP_HLEN;
    if (payload_len < 0 || payload_len > out_size - hlen || hlen + payload_len > 0xFFFF)
        return -1;
    int total = hlen + payload_len;
    if (c->ipv6) {
        rohc_set32(out, (6u << 28) | ((uint32_t)c->tos << 20) | (c->flow_label & 0xFFFFF));
        rohc_set16(out + 4, (uint16_t)(total - ROHC_IPV6_HLEN));
        out[6] = c->protocol;
        out[7] = c->ttl;
        memcpy(out + 8, c->src, 16);
        memcpy(out + 24, c->dst, 16);
    } else {
        out[0] = 0x45;
        out[1] = c->tos;
        rohc_set16(out + 2, (uint16_t)total);
        rohc_set16(out + 4, c->ip_id);
        out[6] = (c->ip_flags & DF_FLAG) ? 0x40 : 0;
        out[7] = 0;
        out[8] = c->ttl;
        out[9] = c->protocol;
        out[10] = out[11] = 0;
        memcpy(out + 12, c->src, 4);
        memcpy(out + 16, c->dst, 4);
        rohc_set16(out + 10, rohc_ip_checksum(out, ROHC_IPV4_HLEN, 0));
    }
    if (c->profile != ROHC_PROFILE_IP) {
        uint8_t *udp = out + iplen;
        rohc_set16(udp, c->sport);
        rohc_set16(udp + 2, c->dport);
        rohc_set16(udp + 4, (uint16_t)(total - iplen));
        rohc_set16(udp + 6, c->udp_csum_present ? c->udp_csum : 0);
    }
    if (c->profile == ROHC_PROFILE_RTP) {
        uint8_t *rtp = out + iplen + ROHC_UDP_HLEN;
        rtp[0] = c->rtp_b0;
        rtp[1] = c->rtp_b1;
        rohc_set16(rtp + 2, c->sn);
        rohc_set32(rtp + 4, c->ts);
        rohc_set32(rtp + 8, c->ssrc);
    }
    return hlen;
}

/// Headers and payload into out. @return the packet length or -1.
int
emit(const RohcDecompCtx *c, uint8_t *out, int out_size, const uint8_t *payload, int payload_len)
{
    int hlen = build_headers(c, out, out_size, payload_len);
    if (hlen < 0)
        return -1;
    memcpy(out + hlen, payload, (size_t)payload_len);
    return hlen + payload_len;
}

/// Bits gathered from a compressed header and its extension.
struct Fields {
    uint32_t sn;
    int sn_k;
    uint64_t ts;
    int ts_k;
    uint32_t ipid;
    int ipid_k;
};

inline void
append(uint32_t *field, int *k, uint32_t bits, int n)
{
    *field = (*field << n) | (bits & ((1u << n) - 1));
    *k += n;
}

inline void
append64(uint64_t *field, int *k, uint32_t bits, int n)
{
    *field = (*field << n) | (bits & ((1u << n) - 1));
    *k += n;
}

/// UO-0, UO-1 and UOR-2 with their extensions (RFC 3095 5.7).
int
decompress_compressed(RohcDecompCtx *ctx, uint8_t type, RohcReader *r, uint8_t *out, int out_size)
{
    const bool rtp = ctx->profile == ROHC_PROFILE_RTP;
    const bool ipv4 = !ctx->ipv6;
    RohcDecompCtx n = *ctx;
    Fields f = {};
    int crc_width, crc;
    bool x = false, tbit_fmt = false, tbit = false;
    bool have_m = false;
    uint32_t m = 0, raw5 = 0, raw_t1 = 0;
    bool uor2 = false;

    if (type < 0x80) { // UO-0
        if (ctx->state != ROHC_DCTX_FULL)
            return -1;
        append(&f.sn, &f.sn_k, type >> 3, 4);
        crc = type & 7;
        crc_width = 3;
    } else if (type < 0xC0) { // UO-1
        uint32_t b = r->get8();
        if (r->err)
            return -1;
        crc = b & 7;
        crc_width = 3;
        if (!rtp) {
            append(&f.ipid, &f.ipid_k, type & 0x3F, 6);
            append(&f.sn, &f.sn_k, b >> 3, 5);
        } else {
            append(&f.sn, &f.sn_k, b >> 3, 4);
            if (ctx->ipv6 || (ctx->ip_flags & RND_FLAG)) {
                append64(&f.ts, &f.ts_k, type & 0x3F, 6);
                have_m = true;
                m = b >> 7;
            } else {
                tbit_fmt = true;
                tbit = type & 0x20;
                if (tbit) { // UO-1-TS
                    append64(&f.ts, &f.ts_k, type & 0x1F, 5);
                    have_m = true;
                    m = b >> 7;
                } else { // UO-1-ID
                    append(&f.ipid, &f.ipid_k, type & 0x1F, 5);
                    x = b >> 7;
                }
            }
        }
    } else { // UOR-2
        uor2 = true;
        crc_width = 7;
        if (rtp) {
            uint32_t b1 = r->get8(), b2 = r->get8();
            if (r->err)
                return -1;
            raw5 = type & 0x1F;
            raw_t1 = b1 >> 7;
            have_m = true;
            m = (b1 >> 6) & 1;
            append(&f.sn, &f.sn_k, b1 & 0x3F, 6);
            x = b2 >> 7;
            crc = b2 & 0x7F;
        } else {
            uint32_t b1 = r->get8();
            if (r->err)
                return -1;
            append(&f.sn, &f.sn_k, type & 0x1F, 5);
            x = b1 >> 7;
            crc = b1 & 0x7F;
        }
    }

    // Extension.
    int ext = -1;
    uint32_t plus_t = 0, minus_t = 0;
    int plus_n = 0, minus_n = 0;
    bool scaled = true, tss = false;
    uint32_t new_stride = 0;
    uint8_t ip_flags = ctx->ip_flags;
    // Extension 3 bits, the least significant ones of their fields: added
    // after the base header bits, whose meaning may depend on the extension.
    uint32_t ext_ts = 0, ext_ipid = 0;
    int ext_ts_n = 0, ext_ipid_n = 0;
    if (x) {
        uint32_t e = r->get8();
        if (r->err)
            return -1;
        ext = (int)(e >> 6);
        if (ext == 2 && !rtp)
            return -1;
        if (ext < 3) {
            append(&f.sn, &f.sn_k, e >> 3, 3);
            plus_t = e & 7;
            plus_n = 3;
            if (ext == 2) {
                plus_t = (plus_t << 8) | r->get8();
                plus_n = 11;
            }
            if (ext >= 1) {
                minus_t = r->get8();
                minus_n = 8;
            }
        } else {
            bool s = e & 0x20, rts, ip, i_flag = e & 0x04, rtpf = false;
            if (rtp) {
                rts = e & 0x10;
                scaled = e & 0x08;
                ip = e & 0x02;
                rtpf = e & 0x01;
            } else {
                rts = false;
                ip = e & 0x02;
                if (e & 0x01) // ip2: outer header not supported
                    return -1;
            }
            uint32_t inner = 0;
            if (ip) {
                inner = r->get8();
                if (inner & 0x19) // PR, IPX, ip2
                    return -1;
                if (ipv4)
                    ip_flags = (uint8_t)(((inner & 0x20) ? DF_FLAG : 0) |
                                         ((inner & 0x02) ? RND_FLAG : 0) |
                                         ((inner & 0x04) ? NBO_FLAG : 0));
            }
            if (s)
                append(&f.sn, &f.sn_k, r->get8(), 8);
            if (rts) {
                int pos = r->pos;
                uint32_t v;
                if (rohc_sdvl_get(r->in, &pos, r->len, &v) < 0)
                    return -1;
                int nb = pos - r->pos;
                r->pos = pos;
                ext_ts = v;
                ext_ts_n = nb == 1 ? 7 : nb == 2 ? 14 : nb == 3 ? 21 : 29;
            }
            if (inner & 0x80)
                n.tos = (uint8_t)r->get8();
            if (inner & 0x40)
                n.ttl = (uint8_t)r->get8();
            if (i_flag) {
                ext_ipid = r->get16();
                ext_ipid_n = 16;
            }
            if (rtpf) {
                uint32_t g = r->get8();
                if (g & 0x01) // TIS
                    return -1;
                if (g & 0x04) // compressed CSRC list: no CSRC can be rebuilt
                    return -1;
                if (g & 0x20) { // R-PT
                    uint32_t h = r->get8();
                    n.rtp_b0 = (uint8_t)((n.rtp_b0 & ~0x20u) | ((h & 0x80) ? 0x20 : 0));
                    n.rtp_b1 = (uint8_t)((n.rtp_b1 & 0x80) | (h & 0x7F));
                }
                have_m = true;
                m = (g >> 4) & 1;
                n.rtp_b0 = (uint8_t)((n.rtp_b0 & ~0x10u) | ((g & 0x08) ? 0x10 : 0));
                if (g & 0x02) {
                    int pos = r->pos;
                    if (rohc_sdvl_get(r->in, &pos, r->len, &new_stride) < 0)
                        return -1;
                    r->pos = pos;
                    tss = true;
                }
            }
            if (r->err)
                return -1;
        }
        if (r->err)
            return -1;
    }
    const bool rnd = ipv4 && (ip_flags & RND_FLAG);

    // The T bit of UOR-2 exists only for IPv4 with a sequential IP-ID, as the
    // extension may just have told.
    if (uor2 && rtp) {
        if (ipv4 && !rnd) {
            tbit_fmt = true;
            tbit = raw_t1;
            if (tbit)
                append64(&f.ts, &f.ts_k, raw5, 5);
            else
                append(&f.ipid, &f.ipid_k, raw5, 5);
        } else {
            append64(&f.ts, &f.ts_k, (raw5 << 1) | raw_t1, 6);
        }
    }
    if (ext_ts_n)
        append64(&f.ts, &f.ts_k, ext_ts, ext_ts_n);
    if (ext_ipid_n)
        append(&f.ipid, &f.ipid_k, ext_ipid, ext_ipid_n);
    if (ext >= 0 && ext < 3) {
        if (!rtp) {
            append(&f.ipid, &f.ipid_k, plus_t, plus_n);
            if (minus_n)
                append(&f.ipid, &f.ipid_k, minus_t, minus_n);
        } else if (tbit_fmt && !tbit) { // *-ID: +T is IP-ID, -T is TS
            append(&f.ipid, &f.ipid_k, plus_t, plus_n);
            if (minus_n)
                append64(&f.ts, &f.ts_k, minus_t, minus_n);
        } else {
            append64(&f.ts, &f.ts_k, plus_t, plus_n);
            if (minus_n)
                append(&f.ipid, &f.ipid_k, minus_t, minus_n);
        }
    }
    if (f.ipid_k > 32 || f.sn_k > 32)
        return -1;

    // Fields after the header and extension.
    if (rnd)
        n.ip_id = (uint16_t)r->get16();
    if (ctx->profile != ROHC_PROFILE_IP && ctx->udp_csum_present)
        n.udp_csum = (uint16_t)r->get16();
    if (r->err)
        return -1;

    // Decoding (RFC 3095 4.5).
    n.sn = (uint16_t)rohc_lsb_decode(f.sn, f.sn_k, ctx->sn, rohc_sn_p(rtp, f.sn_k), 16);
    if (rtp) {
        if (f.ts_k > 0) {
            uint32_t stride = (scaled && ctx->ts_stride != 0) ? ctx->ts_stride : 1;
            uint32_t v = rohc_lsb_decode((uint32_t)f.ts, f.ts_k, ctx->ts / stride,
                                         rohc_ts_p(f.ts_k), 32);
            n.ts = ctx->ts % stride + stride * v;
        } else {
            n.ts = ctx->ts +
                   ctx->ts_stride * (uint32_t)(int32_t)(int16_t)(uint16_t)(n.sn - ctx->sn);
        }
        n.rtp_b1 = (uint8_t)((n.rtp_b1 & 0x7F) | (have_m && m ? 0x80 : 0));
        if (tss)
            n.ts_stride = new_stride;
    }
    if (ipv4) {
        n.ip_flags = ip_flags;
        if (!rnd) {
            uint16_t ref = (ctx->ip_flags & NBO_FLAG) ? ctx->ip_id : bswap16(ctx->ip_id);
            uint16_t off_ref = (uint16_t)(ref - ctx->sn), off;
            if (f.ipid_k == 0)
                off = off_ref;
            else if (f.ipid_k >= 16)
                off = (uint16_t)f.ipid;
            else
                off = (uint16_t)rohc_lsb_decode(f.ipid, f.ipid_k, off_ref, 0, 16);
            uint16_t id = (uint16_t)(n.sn + off);
            n.ip_id = (ip_flags & NBO_FLAG) ? id : bswap16(id);
        }
    }

    int payload_len = r->left();
    int hlen = build_headers(&n, out, out_size, payload_len);
    if (hlen < 0)
        return -1;
    if (rohc_header_crc(n.profile, n.ipv6, 0, 0, 0, out, crc_width) != crc)
        return -1;
    memcpy(out + hlen, r->in + r->pos, (size_t)payload_len);
    n.state = ROHC_DCTX_FULL;
    *ctx = n;
    return hlen + payload_len;
}

} // namespace

RohcDecomp *
rohc_decomp_new(const RohcDecompConfig *cfg)
{
    if (cfg->max_cid < 1 || cfg->max_cid > ROHC_MAX_CID || (cfg->max_cid > 15 && !cfg->large_cid))
        return nullptr;
    RohcDecomp *d = tvk_new<RohcDecomp>();
    if (!d)
        return nullptr;
    d->cfg = *cfg;
    d->ctx = tvk_new_array<RohcDecompCtx>((size_t)cfg->max_cid + 1);
    if (!d->ctx) {
        tvk_free(d);
        return nullptr;
    }
    return d;
}

void
rohc_decomp_free(RohcDecomp *decomp)
{
    if (!decomp)
        return;
    tvk_free(decomp->ctx);
    tvk_free(decomp);
}

void
rohc_decomp_reset(RohcDecomp *decomp)
{
    memset(decomp->ctx, 0, sizeof(RohcDecompCtx) * ((size_t)decomp->cfg.max_cid + 1));
}

int
rohc_decompress(RohcDecomp *decomp, uint8_t *out, int out_size, const uint8_t *in, int len,
                int *out_profile)
{
    if (out_profile)
        *out_profile = 0;
    if (len < 0 || out_size < 0)
        return -1;
    int pos = 0;
    while (pos < len && in[pos] == ROHC_PT_PADDING)
        pos++;
    while (pos < len && (in[pos] & 0xF8) == ROHC_PT_FEEDBACK) {
        int code = in[pos] & 7, hdr = 1, size = code;
        if (code == 0) {
            if (len - pos < 2)
                return 0;
            size = in[pos + 1];
            hdr = 2;
        }
        if (size > len - pos - hdr)
            return 0;
        if (decomp->cfg.feedback)
            decomp->cfg.feedback(decomp->cfg.feedback_opaque, in + pos, hdr + size);
        pos += hdr + size;
    }
    if (pos == len)
        return 0;

    const int start = pos;
    int cid = 0;
    if (!decomp->cfg.large_cid && (in[pos] & 0xF0) == ROHC_PT_ADD_CID) {
        cid = in[pos] & 0x0F;
        if (++pos == len)
            return -1;
    }
    uint8_t type = in[pos++];
    if (decomp->cfg.large_cid) {
        if (pos >= len)
            return -1;
        if ((in[pos] & 0x80) == 0) {
            cid = in[pos++];
        } else if ((in[pos] & 0xC0) == 0x80 && len - pos >= 2) {
            cid = ((in[pos] & 0x3F) << 8) | in[pos + 1];
            pos += 2;
        } else {
            return -1;
        }
    }
    if (cid > decomp->cfg.max_cid)
        return -1;
    RohcDecompCtx *ctx = &decomp->ctx[cid];
    RohcReader r = {in, len, pos, false};

    if ((type & 0xFE) == ROHC_PT_IR) {
        const bool dyn = type & 1;
        uint32_t profile = r.get8();
        int crc_pos = r.pos;
        uint32_t crc = r.get8();
        if (r.err)
            return -1;
        if (out_profile)
            *out_profile = (int)profile;
        if (profile == ROHC_PROFILE_UNCOMPRESSED) {
            if (dyn || rohc_crc8(in + start, crc_pos - start, 0xFF) != crc)
                return -1;
            int n = r.left();
            if (n > out_size)
                return -1;
            memcpy(out, in + r.pos, (size_t)n);
            memset(ctx, 0, sizeof(*ctx));
            ctx->state = ROHC_DCTX_FULL;
            ctx->profile = ROHC_PROFILE_UNCOMPRESSED;
            return n;
        }
        if (profile != ROHC_PROFILE_RTP && profile != ROHC_PROFILE_UDP &&
            profile != ROHC_PROFILE_IP)
            return -1;
        RohcDecompCtx t = {};
        t.profile = (uint8_t)profile;
        if (!parse_static_chain(&r, (int)profile, &t))
            return -1;
        if (dyn) {
            if (!parse_dynamic_chain(&r, (int)profile, &t))
                return -1;
        } else if (ctx->state != ROHC_DCTX_NONE && ctx->profile == profile && ctx->ipv6 == t.ipv6) {
            // Static part only: the dynamic part stays as it was.
            t.sn = ctx->sn;
            t.ip_id = ctx->ip_id;
            t.ip_flags = ctx->ip_flags;
            t.udp_csum_present = ctx->udp_csum_present;
            t.udp_csum = ctx->udp_csum;
            t.tos = ctx->tos;
            t.ttl = ctx->ttl;
            t.rtp_b0 = ctx->rtp_b0;
            t.rtp_b1 = ctx->rtp_b1;
            t.ts = ctx->ts;
            t.ts_stride = ctx->ts_stride;
        } else if (profile == ROHC_PROFILE_RTP) {
            t.rtp_b0 = 0x80;
        }
        if (rohc_crc8_ir(in + start, r.pos - start, crc_pos - start) != crc)
            return -1;
        t.state = dyn ? ROHC_DCTX_FULL : ROHC_DCTX_STATIC;
        // An IR with its dynamic chain stands for a whole packet, also one
        // without payload (a header-only IP packet, an empty UDP datagram):
        // it is rebuilt. A static-only IR has no packet to rebuild.
        int n = 0;
        if (dyn || r.left() > 0) {
            n = emit(&t, out, out_size, in + r.pos, r.left());
            if (n < 0)
                return -1;
        }
        *ctx = t;
        return n;
    }

    if (ctx->state == ROHC_DCTX_NONE)
        return -1;
    if (out_profile)
        *out_profile = ctx->profile;

    if (ctx->profile == ROHC_PROFILE_UNCOMPRESSED) {
        int n = len - pos;
        if (n + 1 > out_size)
            return -1;
        out[0] = type;
        memcpy(out + 1, in + pos, (size_t)n);
        return n + 1;
    }

    if (type == ROHC_PT_IR_DYN) {
        uint32_t profile = r.get8();
        int crc_pos = r.pos;
        uint32_t crc = r.get8();
        if (r.err || profile != ctx->profile)
            return -1;
        RohcDecompCtx t = *ctx;
        if (!parse_dynamic_chain(&r, ctx->profile, &t))
            return -1;
        if (rohc_crc8_ir(in + start, r.pos - start, crc_pos - start) != crc)
            return -1;
        t.state = ROHC_DCTX_FULL;
        int n = emit(&t, out, out_size, in + r.pos, r.left());
        if (n < 0)
            return -1;
        *ctx = t;
        return n;
    }
    if (type >= 0xE0)
        return -1;
    return decompress_compressed(ctx, type, &r, out, out_size);
}
