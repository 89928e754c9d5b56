// Helpers of the PDCP tests: configurations, a transmitting and a receiving
// entity joined by a channel that can lose and reorder PDUs, and IP packets
// for header compression.
#pragma once

#include "common/log.h"
#include "l2/crypto.h"
#include "l2/pdcp.h"

#include <gtest/gtest.h>
#include <random>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace pdcp_test
{

using Bytes = std::vector<uint8_t>;

// Builds both ends of a PDCP link from one set of defaults and lets a test move PDUs between them
// by hand. make_config fills a configuration, attach points its callbacks at a Sink, drain pulls
// PDUs out of one entity, and deliver_pdu feeds one into another, so the test decides between the
// two what is lost or reordered. Time moves only when Wheel::advance is called. The configuration
// holds raw pointers to the wheel and the sink, so both have to outlive the entity.
inline PdcpConfig
make_config(int rat, int mode, int sn_bits, int is_ue, TimerWheel *wheel)
{
    PdcpConfig c{};
    c.rat = (uint8_t)rat;
    c.mode = (uint8_t)mode;
    c.sdu_max_len = rat == PDCP_RAT_LTE ? 8188 : 9000;
    bool mrb = mode == PDCP_MODE_MRB;
    // An MRB runs one way only: the UE end gets no transmit SN and the other end no receive SN.
    c.tx_sn_bits = (uint8_t)(mrb && is_ue ? 0 : sn_bits);
    c.rx_sn_bits = (uint8_t)(mrb && !is_ue ? 0 : sn_bits);
    c.rb_id = mode == PDCP_MODE_SRB ? 1 : 5;
    c.is_ue = (uint8_t)is_ue;
    c.maci_present = mode == PDCP_MODE_SRB;
    // In ticks of the wheel for NR; LTE gets -1.
    c.t_reordering = rat == PDCP_RAT_NR ? 40 : -1;
    c.tx_fifo_size = 1 << 24;
    c.timer_wheel = wheel;
    return c;
}

// Steps outwards twice, from the link to its PacketBuf and from there to the PdcpPacket around it.
// The list head itself is no valid argument, so check for an empty list first.
inline PdcpPacket *
pdcp_pkt_of_link(ListHead *l)
{
    return container_of(container_of(l, PacketBuf, link), PdcpPacket, buf);
}

inline PacketBuf *
packet(const Bytes &b)
{
    return pdcp_packet_new(b.data(), (int)b.size());
}

inline Bytes
bytes_of(const PacketBuf *p)
{
    return Bytes(p->data, p->data + p->len);
}

/// An IPv4/UDP packet of one flow with @p payload_len payload bytes; @p i
/// numbers it (IP-ID and the first payload bytes).
inline Bytes
ipv4_udp(int i, int payload_len = 40, int flow = 0)
{
    // 20 bytes of IPv4 header plus 8 of UDP, zeroed, so fields not set below stay 0. The default
    // payload of 40 gives 68 bytes in all.
    Bytes b(28 + payload_len);
    b[0] = 0x45;
    int tot = (int)b.size();
    b[2] = (uint8_t)(tot >> 8);
    b[3] = (uint8_t)tot;
    b[4] = (uint8_t)(i >> 8);
    b[5] = (uint8_t)i;
    b[6] = 0x40; // DF
    b[8] = 64;
    b[9] = 17;
    uint8_t src[4] = {10, 0, 0, (uint8_t)(1 + flow)}, dst[4] = {10, 0, 1, 2};
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    // The checksum bytes 10 and 11 must still be 0 here. With the default arguments and i = 0 the
    // words add up to 0xda58, and the complement stored is 0x25a7.
    uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2)
        sum += (uint32_t)(b[k] << 8 | b[k + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t cs = (uint16_t)~sum;
    b[10] = (uint8_t)(cs >> 8);
    b[11] = (uint8_t)cs;
    b[20] = 0x13;
    b[21] = 0x88;
    b[22] = 0x13;
    b[23] = (uint8_t)(0x89 + flow);
    int ulen = 8 + payload_len;
    b[24] = (uint8_t)(ulen >> 8);
    b[25] = (uint8_t)ulen;
    // UDP checksum 0 (not carried)
    for (int k = 0; k < payload_len; k++)
        b[28 + k] = (uint8_t)(k < 4 ? (i >> (8 * (3 - k))) : (k * 7 + i));
    return b;
}

/// Captures what an entity hands up and what it notifies.
struct Sink {
    std::vector<Bytes> sdus;
    // One entry per deliver call, so batching can be told from single deliveries.
    std::vector<int> batch_sizes;
    int integrity_failures = 0;
    int count_wraps = 0;
    int has_data = 0;
    int has_data_calls = 0;
    int secondary_has_data = 0;
};

inline void
sink_deliver(void *opaque, PacketBuf *first)
{
    auto *s = static_cast<Sink *>(opaque);
    int n = 0;
    for (PacketBuf *p = first; p; p = pdcp_sdu_next(p), n++)
        s->sdus.push_back(bytes_of(p));
    s->batch_sizes.push_back(n);
    // The callback owns the list. It is freed after the walk, as the walk still needs the next
    // pointers.
    pdcp_sdu_list_free(first);
}

inline void
sink_integrity(void *opaque)
{
    static_cast<Sink *>(opaque)->integrity_failures++;
}

inline void
sink_wrap(void *opaque)
{
    static_cast<Sink *>(opaque)->count_wraps++;
}

inline void
sink_has_data(void *opaque, int flag)
{
    auto *s = static_cast<Sink *>(opaque);
    s->has_data = flag;
    s->has_data_calls++;
}

inline void
attach(PdcpConfig &c, Sink &s)
{
    c.deliver = sink_deliver;
    c.deliver_opaque = &s;
    c.on_integrity_failure = sink_integrity;
    c.on_count_wrap = sink_wrap;
    c.on_has_data = sink_has_data;
    c.cb_opaque = &s;
}

/// A timer wheel that lives for one test.
struct Wheel {
    TimerWheel w{};
    Wheel()
    {
        lte_timer_wheel_init(&w, 1024, 0);
    }
    ~Wheel()
    {
        lte_timer_wheel_end(&w);
    }
    // The wheel takes an absolute tick, hence the addition.
    void advance(int64_t ticks)
    {
        lte_timer_wheel_run(&w, w.tick + ticks);
    }
};

/// Security contexts of one key set.
struct Keys {
    CryptoCipherCtx *cipher = nullptr;
    CryptoIntegrityCtx *integrity = nullptr;
    // A negative algorithm leaves its context null; 0 still creates one. The key bytes are fixed,
    // so runs repeat exactly.
    Keys(int cipher_alg, int integrity_alg)
    {
        uint8_t k1[16], k2[16];
        for (int i = 0; i < 16; i++) {
            k1[i] = (uint8_t)(0x11 * i + 3);
            k2[i] = (uint8_t)(0x2b ^ (i * 13));
        }
        if (cipher_alg >= 0)
            cipher = crypto_cipher_new(cipher_alg, k1, 0);
        if (integrity_alg >= 0)
            integrity = crypto_integrity_new(integrity_alg, k2);
    }
    ~Keys()
    {
        crypto_cipher_free(cipher);
        crypto_integrity_free(integrity);
    }
    // A copy would free the same contexts twice.
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
};

/// Builds every PDU an entity has for the primary path, acknowledging each.
inline std::vector<Bytes>
drain(PdcpEntity *s, bool ack = true, int max = 1 << 20)
{
    std::vector<Bytes> out;
    for (int i = 0; i < max; i++) {
        uint8_t *d;
        uintptr_t h;
        int n = pdcp_build_pdu(s, &d, &h, 1);
        if (n <= 0)
            break;
        // Copied before the acknowledgement, after which the entity may drop the buffer.
        out.emplace_back(d, d + n);
        if (ack && h)
            pdcp_ack_pdu(s, h);
    }
    return out;
}

inline void
deliver_pdu(PdcpEntity *s, const Bytes &pdu, int reest = 0)
{
    pdcp_rx_rlc_sdu(s, packet(pdu), reest);
}

/// A log context whose PDCP messages are written to a temporary file.
struct LogCapture {
    LogCtx *log;
    LogCapture()
    {
        log = lte_log_new(0);
        lte_log_set_level(log, LOG_LAYER_PDCP, LOG_LEVEL_DEBUG);
        log->file = tmpfile();
    }
    ~LogCapture()
    {
        lte_log_free(log);
    }
    std::string text() const
    {
        fflush(log->file);
        long end = ftell(log->file);
        std::string s((size_t)end, '\0');
        rewind(log->file);
        size_t n = fread(s.data(), 1, s.size(), log->file);
        s.resize(n);
        // Back to the end, so that later messages append instead of overwriting.
        fseek(log->file, 0, SEEK_END);
        return s;
    }
};

// Releases the entity at scope end. Declare it after its Wheel and Sink, so that it is destroyed
// before them.
struct Entity {
    PdcpEntity *s;
    explicit Entity(const PdcpConfig &c) : s(pdcp_init(&c)) {}
    ~Entity()
    {
        pdcp_release(s);
    }
    PdcpEntity *operator->()
    {
        return s;
    }
    operator PdcpEntity *()
    {
        return s;
    }
};

} // namespace pdcp_test
