// A pcap file in memory: raw IPv4 (link type 101), each frame a UDP
// datagram from 127.0.0.1:10000 to 127.0.0.2:9999, for tshark's UDP
// framings of the radio protocols.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace norvex_test
{

struct UdpPcap {
    std::string out;
    int n = 0;
    UdpPcap()
    {
        put32(0xa1b2c3d4);
        put32(2 | 4 << 16); // version 2.4
        put32(0);
        put32(0);
        put32(65535);
        put32(101);
    }
    void put32(uint32_t v)
    {
        const char *b = reinterpret_cast<const char *>(&v);
        out.insert(out.end(), b, b + 4);
    }
    /// One frame; frame n is stamped 1000 s + n ms.
    void add(const std::vector<uint8_t> &payload)
    {
        const int udp_len = 8 + (int)payload.size(), ip_len = 20 + udp_len;
        uint8_t ip[20] = {0x45,
                          0,
                          (uint8_t)(ip_len >> 8),
                          (uint8_t)ip_len,
                          0,
                          0,
                          0x40,
                          0,
                          64,
                          17,
                          0,
                          0,
                          127,
                          0,
                          0,
                          1,
                          127,
                          0,
                          0,
                          2};
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = (uint8_t)(~sum >> 8);
        ip[11] = (uint8_t)~sum;
        const uint8_t udp[8] = {0x27, 0x10, 0x27, 0x0f, (uint8_t)(udp_len >> 8), (uint8_t)udp_len,
                                0,    0};
        put32((uint32_t)(1000 + n / 1000));
        put32((uint32_t)(n % 1000) * 1000);
        put32((uint32_t)ip_len);
        put32((uint32_t)ip_len);
        out.insert(out.end(), ip, ip + sizeof ip);
        out.insert(out.end(), udp, udp + sizeof udp);
        out.insert(out.end(), payload.begin(), payload.end());
        n++;
    }
};

} // namespace norvex_test
