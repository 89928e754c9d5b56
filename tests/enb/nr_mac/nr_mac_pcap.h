// An NR MAC PDU in tshark's mac-nr UDP framing (one IPv4/UDP frame of a
// raw-IP pcap), and tshark's full view of it, for the checks of the PDUs
// the NR MAC builds and parses.
#pragma once

#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace nr_mac_pcap
{

inline bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0 || access("/usr/local/bin/tshark", X_OK) == 0;
}

// tshark -V of @p pdu of C-RNTI @p rnti, uplink (@p downlink 0) or
// downlink, on a TDD carrier.
inline std::string
tshark_view(const std::vector<uint8_t> &pdu, int rnti, int downlink)
{
    // The mac-nr UDP header: signature, FDD/TDD (2), direction, RNTI type
    // (3, C-RNTI), then the RNTI tag and the payload tag.
    std::vector<uint8_t> pl = {'m', 'a', 'c', '-', 'n', 'r', 2, (uint8_t)(downlink ? 1 : 0), 3, 2};
    pl.push_back((uint8_t)(rnti >> 8));
    pl.push_back((uint8_t)rnti);
    pl.push_back(1);
    pl.insert(pl.end(), pdu.begin(), pdu.end());
    const size_t udp_len = 8 + pl.size(), tot = 20 + udp_len;
    std::vector<uint8_t> ip = {0x45,
                               0,
                               (uint8_t)(tot >> 8),
                               (uint8_t)tot,
                               0,
                               0,
                               0,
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
                               1};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    ip[10] = (uint8_t)(~sum >> 8);
    ip[11] = (uint8_t)~sum;
    ip.insert(ip.end(), {0x27, 0x10, 0x27, 0x0f, (uint8_t)(udp_len >> 8), (uint8_t)udp_len, 0, 0});
    ip.insert(ip.end(), pl.begin(), pl.end());
    std::vector<uint8_t> f;
    auto le32 = [&f](uint32_t x) {
        for (int i = 0; i < 4; i++)
            f.push_back((uint8_t)(x >> (8 * i)));
    };
    le32(0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    le32(0);
    le32(0);
    le32(65535);
    le32(101); // raw IP
    le32(0);
    le32(0);
    le32((uint32_t)ip.size());
    le32((uint32_t)ip.size());
    f.insert(f.end(), ip.begin(), ip.end());
    const std::string path = testing::TempDir() + "nr_mac_" + std::to_string(getpid()) + ".pcap";
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
    int st = 0;
    std::string view = norvex_test::run_command(
            "tshark -n -V --enable-heuristic mac_nr_udp -r '" + path + "' 2>&1", &st);
    unlink(path.c_str());
    return view;
}

} // namespace nr_mac_pcap
