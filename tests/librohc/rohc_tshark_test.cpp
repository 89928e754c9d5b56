// Wireshark's ROHC dissector reads our packets: the header fields it shows
// must be those of the uncompressed packets.
#include "rohc_test_util.h"

#include "librohc/rohc.h"

#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

using namespace rohc_test;

namespace
{

/// Writes a classic pcap file with link type USER0 (147), one ROHC packet per record.
void
write_pcap(const std::string &path, const std::vector<Bytes> &pkts)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(147);
    uint32_t t = 0;
    for (const Bytes &p : pkts) {
        u32(t++);
        u32(0);
        u32((uint32_t)p.size());
        u32((uint32_t)p.size());
        f.write(reinterpret_cast<const char *>(p.data()), (std::streamsize)p.size());
    }
}

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool
have_tshark()
{
    return system("tshark -v >/dev/null 2>&1") == 0;
}

std::vector<std::string>
split(const std::string &line)
{
    std::vector<std::string> v;
    std::string cur;
    for (char ch : line) {
        if (ch == '|') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    v.push_back(cur);
    return v;
}

uint64_t
num(const std::string &s)
{
    return strtoull(s.c_str(), nullptr, 0);
}

std::string
ipv4_str(const uint8_t *a)
{
    char b[32];
    snprintf(b, sizeof(b), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return b;
}

} // namespace

TEST(RohcTshark, DissectorSeesOriginalFields)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    std::mt19937 rng(7);
    RohcCompConfig cc = {};
    cc.max_cid = 15;
    cc.enable_rtp = cc.enable_udp = cc.enable_ip = 1;
    RohcComp *comp = rohc_comp_new(&cc);
    ASSERT_NE(comp, nullptr);
    std::vector<Bytes> pkts, origs;
    const int per_flow = 5;
    for (int kind = 0; kind < 3; kind++)
        for (int v6 = 0; v6 < 2; v6++) {
            Flow f = make_flow((Kind)kind, v6, kind * 2 + v6, rng);
            f.vary = false;
            f.random_ip_id = false;
            for (int i = 0; i < per_flow; i++) {
                Bytes o = f.next(rng);
                Bytes c(o.size() + 64);
                int n = rohc_compress(comp, c.data(), (int)c.size(), o.data(), (int)o.size(),
                                      nullptr);
                ASSERT_GT(n, 0);
                c.resize(n);
                pkts.push_back(c);
                origs.push_back(o);
            }
        }
    rohc_comp_free(comp);
    std::string path = testing::TempDir() + "rohc_tshark_" + std::to_string(getpid()) + ".pcap";
    write_pcap(path, pkts);
    std::string out =
            run("tshark -r " + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"rohc\",\"0\",\"\",\"0\",\"\"'"
                " -T fields -E separator='|' -E occurrence=f"
                " -e rohc.profile -e rohc.ipv4_src -e rohc.ipv4_dst -e rohc.ipv6.src"
                " -e rohc.ipv6.flow -e rohc.udp_src_port -e rohc.udp_dst_port -e rohc.rtp.ssrc"
                " -e rohc.rtp.ttl -e rohc.rtp.id -e rohc.dynamic.udp.checksum -e rohc.rtp.sn"
                " -e rohc.rtp.timestamp -e rohc.rtp.pt -e rohc.rtp.ts_stride -e rohc.comp.sn"
                " -e rohc.udp_checksum -e _ws.malformed -e rohc.ip.protocol"
                " -e rohc.ipv6.nxt_hdr -e rohc.small_cid 2>/dev/null");
    unlink(path.c_str());
    std::vector<std::vector<std::string>> rows;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line))
        rows.push_back(split(line));
    ASSERT_EQ(rows.size(), pkts.size()) << out;

    for (size_t i = 0; i < rows.size(); i++) {
        const auto &r = rows[i];
        ASSERT_GE(r.size(), 21u);
        const Bytes &o = origs[i];
        int flow = (int)(i / per_flow), k = (int)(i % per_flow);
        Kind kind = (Kind)(flow / 2);
        bool v6 = flow & 1;
        size_t ipl = v6 ? 40 : 20;
        const uint8_t *udp = o.data() + ipl, *rtp = udp + 8;
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        if (flow > 0) {
            EXPECT_EQ(num(r[20]), (uint64_t)flow);
        }
        if (k == 0) {
            EXPECT_EQ(num(r[0]), kind == KIND_RTP ? 1u : kind == KIND_UDP ? 2u : 4u);
            if (v6) {
                char b[64];
                snprintf(b, sizeof(b), "a00:%x::%x", flow, flow);
                EXPECT_EQ(r[3], b);
                EXPECT_EQ(num(r[4]), ((uint64_t)o[1] & 0xF) << 16 | o[2] << 8 | o[3]);
                EXPECT_EQ(num(r[19]), o[6]);
            } else {
                EXPECT_EQ(r[1], ipv4_str(o.data() + 12));
                EXPECT_EQ(r[2], ipv4_str(o.data() + 16));
                EXPECT_EQ(num(r[8]), o[8]);
                EXPECT_EQ(num(r[9]), (uint64_t)(o[4] << 8 | o[5]));
                EXPECT_EQ(num(r[18]), o[9]);
            }
            if (kind != KIND_IP) {
                EXPECT_EQ(num(r[5]), (uint64_t)(udp[0] << 8 | udp[1]));
                EXPECT_EQ(num(r[6]), (uint64_t)(udp[2] << 8 | udp[3]));
                if (!v6) {
                    EXPECT_EQ(num(r[10]), (uint64_t)(udp[6] << 8 | udp[7]));
                }
            }
            if (kind == KIND_RTP) {
                EXPECT_EQ(num(r[7]),
                          (uint64_t)rtp[8] << 24 | rtp[9] << 16 | rtp[10] << 8 | rtp[11]);
                if (!v6) {
                    EXPECT_EQ(num(r[11]), (uint64_t)(rtp[2] << 8 | rtp[3]));
                    EXPECT_EQ(num(r[12]),
                              (uint64_t)rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]);
                    EXPECT_EQ(num(r[13]), rtp[1] & 0x7Fu);
                }
            }
            EXPECT_EQ(r[17], "");
        } else if (kind == KIND_RTP && !v6) {
            // The second packet announces the stride in a UOR-2-TS with
            // Extension 3 (6 SN bits), the rest are UO-0 (4 SN bits).
            uint16_t sn = (uint16_t)(rtp[2] << 8 | rtp[3]);
            EXPECT_EQ(num(r[15]), k == 1 ? sn & 0x3Fu : sn & 0x0Fu);
            if (k == 1) {
                EXPECT_EQ(num(r[14]), 160u);
            }
            EXPECT_EQ(num(r[16]), (uint64_t)(udp[6] << 8 | udp[7]));
            EXPECT_EQ(r[17], "");
        }
    }
}
