// An NR RRC PDU in a one-frame exported-PDU pcap, and tshark's full view of
// it, for the checks of the RRC values filled from cell settings.
#pragma once

#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace nr_rrc_pcap
{

inline void
put32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    v.insert(v.end(), b, b + 4);
}

// One exported-PDU frame for the dissector @p name.
inline void
write_pcap(const std::string &path, const char *name, const uint8_t *pdu, size_t len)
{
    std::vector<uint8_t> f, r;
    put32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    put32(f, 252);
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    put32(f, 0);
    put32(f, 0);
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// tshark -V of @p pdu given to the dissector @p name; no malformed packet.
inline std::string
tshark_view(const char *name, const uint8_t *pdu, size_t len)
{
    char dir[] = "/tmp/norvex_nrrrc_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/rrc.pcap";
    write_pcap(pcap, name, pdu, len);
    int st = 0;
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    return out;
}

// Each of @p want found in @p out, in order.
inline void
expect_in_order(const std::string &out, const std::vector<std::string> &want)
{
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = out.find(w, at);
        EXPECT_NE(p, std::string::npos) << w << "\n" << out;
        if (p != std::string::npos)
            at = p + w.size();
    }
}

} // namespace nr_rrc_pcap
