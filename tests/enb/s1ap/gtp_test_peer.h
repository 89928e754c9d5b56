// The test's GTP-U peer: a UDP socket on a loopback address of its own,
// port 2152, standing for an S-GW, a UPF or a neighbour's forwarding
// tunnel, and the parser of the G-PDUs and End Markers it receives.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace gtp_test
{

using Bytes = std::vector<uint8_t>;

// The test S-GW: a UDP socket on a loopback address of its own, port 2152
// (the S1-U peer of an E-RAB is an address only), receiving the TOS byte.
struct Sgw {
    int fd = -1;
    uint32_t addr = 0; // host order
    bool open()
    {
        // 127.x.y.1 from the process identifier: parallel runs do not meet.
        const uint32_t p = (uint32_t)getpid();
        for (int k = 0; k < 16 && fd < 0; k++) {
            addr = 0x7F000001u | ((40 + (p + (uint32_t)k) % 200) << 16) |
                   (((p / 200 + (uint32_t)k) % 250 + 1) << 8);
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (s < 0)
                return false;
            const int one = 1;
            setsockopt(s, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(2152);
            a.sin_addr.s_addr = htonl(addr);
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                fd = s;
            else
                close(s);
        }
        return fd >= 0;
    }
    ~Sgw()
    {
        if (fd >= 0)
            close(fd);
    }
    void send_to(const sockaddr_storage &to, const Bytes &d) const
    {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(sockaddr_in));
    }
    // One datagram with its TOS, when one is there.
    bool recv(Bytes *d, int *tos) const
    {
        uint8_t buf[65536];
        alignas(cmsghdr) char ctl[64];
        iovec iov = {buf, sizeof buf};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0)
            return false;
        *tos = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                *tos = *reinterpret_cast<uint8_t *>(CMSG_DATA(c));
        d->assign(buf, buf + n);
        return true;
    }
};

// One G-PDU or End Marker as the S-GW receives it (TS 29.281 5.1, 5.2):
// TEID, message type, the PDCP PDU number extension (-1 none) and payload.
struct GtpPacket {
    Bytes raw;
    uint32_t teid = 0;
    int type = 0;
    int pdcp_sn = -1;
    int pdu_type = -1; ///< PDU session container (TS 38.415 5.5.2): PDU type, -1 none
    int qfi = -1;      ///< its QoS flow identifier
    Bytes payload;
    bool parse(const Bytes &b)
    {
        // Nothing of a packet parsed before stays: a packet without the
        // extension has no PDCP number.
        *this = GtpPacket();
        raw = b;
        if (b.size() < 8 || (b[0] >> 5) != 1)
            return false;
        type = b[1];
        teid = (uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7];
        size_t off = 8;
        if (b[0] & 0x07) {
            if (b.size() < 12)
                return false;
            uint8_t next = (b[0] & 0x04) ? b[11] : 0;
            off = 12;
            while (next) {
                if (off >= b.size())
                    return false;
                const size_t len = (size_t)b[off] * 4;
                if (len == 0 || off + len > b.size())
                    return false;
                if (next == 0xC0 && len == 4)
                    pdcp_sn = b[off + 1] << 8 | b[off + 2];
                else if (next == 0x82 && len == 8)
                    pdcp_sn = (b[off + 1] & 0x03) << 16 | b[off + 2] << 8 | b[off + 3];
                else if (next == 0x85 && len >= 4) {
                    pdu_type = b[off + 1] >> 4;
                    qfi = b[off + 2] & 0x3F;
                }
                next = b[off + len - 1];
                off += len;
            }
        }
        payload.assign(b.begin() + (long)off, b.end());
        return true;
    }
};

} // namespace gtp_test
