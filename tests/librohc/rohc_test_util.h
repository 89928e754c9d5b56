// Packet builders and a flow generator for the ROHC tests.
#pragma once

#include "librohc/rohc.h"

#include <random>
#include <stdint.h>
#include <string.h>
#include <vector>

namespace rohc_test
{

using Bytes = std::vector<uint8_t>;

inline void
put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

inline void
put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, (uint16_t)(v >> 16));
    put16(b, at + 2, (uint16_t)v);
}

/// Independent RFC 1071 checksum for the builders.
inline uint16_t
ip_csum(const uint8_t *p, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (uint32_t)p[n - 1] << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)~s;
}

enum Kind {
    KIND_RTP,
    KIND_UDP,
    KIND_IP
};

/// Fields of one packet to build.
struct PktSpec {
    bool ipv6 = false;
    Kind kind = KIND_UDP;
    uint8_t tos = 0, ttl = 64, proto = 17;
    uint16_t ip_id = 0;
    bool df = true;
    uint32_t flow_label = 0;
    uint8_t src[16] = {10, 0, 0, 1}, dst[16] = {10, 0, 0, 2};
    uint16_t sport = 1000, dport = 2000, udp_csum = 0x1234;
    uint8_t rtp_b0 = 0x80, rtp_b1 = 0;
    uint16_t rtp_sn = 0;
    uint32_t ts = 0, ssrc = 0x11223344;
    Bytes payload;
};

inline Bytes
build(const PktSpec &s)
{
    size_t ipl = s.ipv6 ? 40 : 20;
    size_t l4 = s.kind == KIND_IP ? 0 : s.kind == KIND_UDP ? 8 : 20;
    Bytes b(ipl + l4 + s.payload.size());
    uint8_t proto = s.kind == KIND_IP ? s.proto : 17;
    if (s.ipv6) {
        put32(b, 0, 6u << 28 | (uint32_t)s.tos << 20 | (s.flow_label & 0xFFFFF));
        put16(b, 4, (uint16_t)(b.size() - 40));
        b[6] = proto;
        b[7] = s.ttl;
        memcpy(&b[8], s.src, 16);
        memcpy(&b[24], s.dst, 16);
    } else {
        b[0] = 0x45;
        b[1] = s.tos;
        put16(b, 2, (uint16_t)b.size());
        put16(b, 4, s.ip_id);
        b[6] = s.df ? 0x40 : 0;
        b[8] = s.ttl;
        b[9] = proto;
        memcpy(&b[12], s.src, 4);
        memcpy(&b[16], s.dst, 4);
        put16(b, 10, ip_csum(b.data(), 20));
    }
    if (s.kind != KIND_IP) {
        put16(b, ipl, s.sport);
        put16(b, ipl + 2, s.dport);
        put16(b, ipl + 4, (uint16_t)(b.size() - ipl));
        put16(b, ipl + 6, s.udp_csum);
    }
    if (s.kind == KIND_RTP) {
        size_t r = ipl + 8;
        b[r] = s.rtp_b0;
        b[r + 1] = s.rtp_b1;
        put16(b, r + 2, s.rtp_sn);
        put32(b, r + 4, s.ts);
        put32(b, r + 8, s.ssrc);
    }
    if (!s.payload.empty())
        memcpy(&b[ipl + l4], s.payload.data(), s.payload.size());
    return b;
}

/// A flow whose packets change the way real traffic does: SN and TS march
/// on, the IP-ID is sequential or random, with occasional marker bits,
/// talk-spurt jumps and TOS/TTL changes.
struct Flow {
    PktSpec s;
    bool random_ip_id = false;
    uint32_t ts_step = 160;
    bool vary = true;
    uint16_t ip_id_step = 1;

    Bytes next(std::mt19937 &rng)
    {
        s.payload.resize(1 + rng() % 60);
        for (auto &x : s.payload)
            x = (uint8_t)rng();
        if (s.kind == KIND_UDP)
            s.payload[0] = 0; // never taken for an RTP header
        Bytes b = build(s);
        s.rtp_sn++;
        s.ts += ts_step;
        s.ip_id = random_ip_id ? (uint16_t)rng() : (uint16_t)(s.ip_id + ip_id_step);
        s.rtp_b1 &= 0x7F;
        if (vary) {
            uint32_t r = rng() % 100;
            if (r == 0)
                s.ttl--;
            else if (r == 1)
                s.tos ^= 0x10;
            else if (r == 2 && s.kind == KIND_RTP)
                s.rtp_b1 |= 0x80;
            else if (r == 3 && s.kind == KIND_RTP)
                s.ts += ts_step * (10 + rng() % 50);
            else if (r == 4 && s.kind != KIND_IP)
                s.udp_csum = (uint16_t)(1 + rng() % 0xFFFE);
        }
        return b;
    }
};

inline Flow
make_flow(Kind kind, bool ipv6, int index, std::mt19937 &rng)
{
    Flow f;
    f.s.kind = kind;
    f.s.ipv6 = ipv6;
    f.s.src[3] = (uint8_t)index;
    f.s.src[15] = (uint8_t)index;
    f.s.dst[15] = 9;
    f.s.sport = (uint16_t)(5000 + index);
    f.s.ssrc = rng();
    f.s.rtp_sn = (uint16_t)rng();
    f.s.ts = rng();
    f.s.ip_id = (uint16_t)rng();
    f.s.flow_label = rng() & 0xFFFFF;
    f.s.proto = index & 1 ? 6 : 1;
    f.s.rtp_b1 = 96;
    f.random_ip_id = index % 3 == 2;
    return f;
}

} // namespace rohc_test

namespace rohc_test
{

/// A compressor and a decompressor joined by a lossless channel.
struct Pair {
    RohcComp *comp = nullptr;
    RohcDecomp *dec = nullptr;
    int last_profile = -1;

    explicit Pair(RohcCompConfig cc = default_config())
    {
        comp = rohc_comp_new(&cc);
        RohcDecompConfig dc = {};
        dc.max_cid = cc.max_cid;
        dc.large_cid = cc.large_cid;
        dc.feedback = rohc_comp_feedback_fn;
        dc.feedback_opaque = comp;
        dec = rohc_decomp_new(&dc);
    }
    ~Pair()
    {
        rohc_comp_free(comp);
        rohc_decomp_free(dec);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    static RohcCompConfig default_config()
    {
        RohcCompConfig cc = {};
        cc.max_cid = 15;
        cc.enable_rtp = cc.enable_udp = cc.enable_ip = 1;
        return cc;
    }

    /// Compressed packet, empty on failure.
    Bytes compress(const Bytes &pkt, int room = 64)
    {
        Bytes out(pkt.size() + room);
        int n = rohc_compress(comp, out.data(), (int)out.size(), pkt.data(), (int)pkt.size(),
                              &last_profile);
        if (n < 0)
            return {};
        out.resize(n);
        return out;
    }

    /// Decompressed packet; @p rc receives the return code.
    Bytes decompress(const Bytes &rohc, int *rc = nullptr, int room = 2048)
    {
        Bytes out(room);
        int n = rohc_decompress(dec, out.data(), (int)out.size(), rohc.data(), (int)rohc.size(),
                                nullptr);
        if (rc)
            *rc = n;
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

} // namespace rohc_test
