// Independent check of the MAC PDU formats with Wireshark's "mac-lte" and
// "mac-nr" dissectors (UDP heuristics mac_lte_udp / mac_nr_udp): downlink
// PDUs of the builder and hand-made uplink PDUs given to the parser decode
// with the same LCIDs, lengths and control-element values, without malformed
// packets; and every index of the four buffer-size tables reads as the same
// byte count. Skipped when tshark is not installed.
#include "mac_harness.h"
#include "udp_pcap.h"

#include "test_util.h"

#include <stdlib.h>

using namespace mac_test;

namespace
{

bool
have_tshark()
{
    return system("command -v tshark > /dev/null 2>&1") == 0;
}

// pcap of raw IPv4 carrying each frame in UDP.
struct Pcap : norvex_test::UdpPcap {
    // Framing: signature, FDD, direction, C-RNTI, optional tags, payload tag.
    void add_pdu(bool nr, int dir, const Bytes &pdu, const Bytes &tags = {})
    {
        std::string sig = nr ? "mac-nr" : "mac-lte";
        Bytes f(sig.begin(), sig.end());
        f.insert(f.end(), {1, (uint8_t)dir, 3});
        f.insert(f.end(), tags.begin(), tags.end());
        f.push_back(0x01);
        f.insert(f.end(), pdu.begin(), pdu.end());
        add(f);
    }
};

std::string
run_tshark(const Pcap &pcap, const std::string &args, const std::string &tag)
{
    const std::string base = "/tmp/norvex_mac_ts_" + std::to_string(getpid()) + "_" + tag;
    {
        std::ofstream o(base + ".pcap", std::ios::binary);
        o << pcap.out;
    }
    std::string cmd = "tshark -n -r " + base +
                      ".pcap --enable-heuristic mac_nr_udp --enable-heuristic mac_lte_udp " + args +
                      " > " + base + ".txt 2> /dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(base + ".txt");
    std::stringstream ss;
    ss << in.rdbuf();
    unlink((base + ".pcap").c_str());
    unlink((base + ".txt").c_str());
    return ss.str();
}

std::vector<std::vector<std::string>>
field_rows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::stringstream ls(text);
    std::string line;
    while (std::getline(ls, line)) {
        std::vector<std::string> col;
        size_t p = 0;
        for (;;) {
            size_t q = line.find('|', p);
            col.push_back(line.substr(p, q == std::string::npos ? q : q - p));
            if (q == std::string::npos)
                break;
            p = q + 1;
        }
        rows.push_back(col);
    }
    return rows;
}

// A comma list of numbers (decimal or hex) in decimal.
std::string
norm(const std::string &list, int drop = -1)
{
    std::string f;
    std::stringstream ss(list);
    std::string x;
    while (std::getline(ss, x, ',')) {
        long v = strtol(x.c_str(), nullptr, 0);
        if (v != drop)
            f += (f.empty() ? "" : ",") + std::to_string(v);
    }
    return f;
}

std::string
join(const std::vector<int> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

std::string
hex(const Bytes &b)
{
    std::string s;
    char h[3];
    for (uint8_t x : b) {
        snprintf(h, sizeof(h), "%02x", x);
        s += h;
    }
    return s;
}

// What our own reading says of one PDU, in tshark's field order.
struct Expect {
    std::string lcids, lengths, cri, tag, ta, crnti, bsr;
};

TEST(MacTshark, BuiltDownlinkPdus)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    Pcap pcap;
    std::vector<Expect> exp;
    for (int rat : {MAC_RAT_NR, MAC_RAT_LTE}) {
        const bool nr = rat == MAC_RAT_NR;
        Sets s(rat, MAC_FLAG_L16);
        Rb *srb = s.add(RB_TYPE_SRB, 1, 1, 1);
        Rb *drb = s.add(RB_TYPE_DRB, 1, 4, 5);
        rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
        for (int i = 0; i < 10; i++) {
            rb_send_sdu(srb, rb_test::packet(pattern(i, 20 + 40 * i)), false, i);
            rb_send_sdu(drb, rb_test::packet(pattern(50 + i, 100 + 350 * i)), false, i);
        }
        const int sizes[] = {9, 40, 130, 300, 600, 1500, 3000, 7000, 200, 120};
        for (int k = 0; k < 10; k++) {
            MacDlPduReq req{};
            req.ta_command = k % 3 ? -1 : (k << 4 | 5) & 0xff;
            req.koffset = -1; // not known to this dissector version
            req.scell_ad = k % 4 == 1;
            req.scell_ad_mask = k == 5 ? 0x80000102u : 0x16;
            if (k % 5 == 0) {
                const uint8_t id[6] = {(uint8_t)k, 0x11, 0x22, 0x33, 0x44, 0x55};
                rbs_set_ue_cri(&s.enb, id);
            }
            Bytes pdu((size_t)sizes[k]);
            mac_build_dl_pdu(&s.enb, pdu.data(), sizes[k], &req);
            s.tick();
            pcap.add_pdu(nr, 1, pdu);
            // Our reading of the same bytes.
            bool ok = false;
            auto subs = nr ? decode_nr_dl(pdu, &ok) : decode_lte_dl(pdu, &ok);
            ASSERT_TRUE(ok);
            Expect e;
            std::vector<int> lcids, lens;
            for (auto &x : subs) {
                lcids.push_back(x.lcid);
                if (x.lcid == 62 || x.lcid == 28)
                    e.cri = hex(x.payload);
                if (x.lcid == 61 || x.lcid == 29) {
                    e.tag = std::to_string(x.payload[0] >> 6);
                    e.ta = std::to_string(x.payload[0] & 63);
                }
                if (x.has_l)
                    lens.push_back((int)x.payload.size());
            }
            if (nr) {
                // The dissector lists padding among the LCIDs, and the length of
                // every SDU.
                size_t used = 0;
                for (auto &x : subs)
                    used += x.payload.size() + (x.has_l ? (x.payload.size() > 255 ? 3 : 2) : 1);
                if (used < pdu.size())
                    lcids.push_back(63);
            }
            e.lengths = join(lens);
            e.lcids = join(lcids);
            exp.push_back(e);
        }
    }
    const std::string out = run_tshark(
            pcap,
            "-T fields -E separator='|' -E aggregator=',' -e mac-nr.dlsch.lcid "
            "-e mac-nr.subheader.sdu-length -e mac-nr.control.ue-contention-resolution.identity "
            "-e mac-nr.control.timing-advance.tag-id -e mac-nr.control.timing-advance.command "
            "-e mac-lte.dlsch.lcid -e mac-lte.sch.length "
            "-e mac-lte.control.ue-contention-resolution.identity "
            "-e mac-lte.control.timing-advance.group-id -e mac-lte.control.timing-advance.command "
            "-e _ws.malformed -e _ws.expert.severity",
            "dl");
    auto rows = field_rows(out);
    ASSERT_EQ(rows.size(), exp.size()) << out;
    for (size_t i = 0; i < rows.size(); i++) {
        auto &c = rows[i];
        c.resize(12);
        const Expect &e = exp[i];
        const bool nr = i < 10;
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        // LTE padding subheaders are not payloads.
        EXPECT_EQ(nr ? norm(c[0]) : norm(c[5], 31), e.lcids);
        EXPECT_EQ(norm(nr ? c[1] : c[6]), e.lengths);
        EXPECT_EQ(nr ? c[2] : c[7], e.cri);
        EXPECT_EQ(norm(nr ? c[3] : c[8]), e.tag);
        EXPECT_EQ(norm(nr ? c[4] : c[9]), e.ta);
        EXPECT_TRUE(c[10].empty()) << "malformed";
    }
}

TEST(MacTshark, ParsedUplinkPdus)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    struct UlCase {
        bool nr;
        Bytes pdu;
    };
    const std::vector<UlCase> cases = {
            {true, {0x04, 3, 1, 2, 3, 58, 0x12, 0x34, 61, 0x45, 63, 0}},
            {true, {0x44, 0x01, 0x00, 7, 57, 0x21, 0x2a, 62, 3, 0x05, 10, 200, 63}},
            {true, {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 59, 0x7f}},
            {false, {0x3b, 0x3d, 0x23, 3, 0x1f, 0x56, 0x78, 0x45, 1, 2, 3}},
            {false, {0x3e, 0x3a, 0x04, 0x06, 0x00, 0x3e, 0x15, 9, 9}},
            {false, {0x3c, 0x23, 0x82, 0x00, 0x1f, 0x85}},
    };
    Pcap pcap;
    std::vector<MacRxPdu> parsed;
    std::vector<Bytes> pdus;
    for (const UlCase &c : cases) {
        Bytes pdu = c.pdu;
        if (pdu[0] == 0x44) // 256-byte SDU behind the 16-bit L field
            pdu.insert(pdu.begin() + 4, 255, 7);
        if (pdu[0] == 0x3c) // 512-byte SDU behind the 15-bit L field
            pdu.insert(pdu.end(), 512, 7);
        pdus.push_back(pdu);
        pcap.add_pdu(c.nr, 0, pdu);
    }
    for (size_t i = 0; i < pdus.size(); i++) {
        Sets s(cases[i].nr ? MAC_RAT_NR : MAC_RAT_LTE);
        s.add(RB_TYPE_SRB, 1, 1, 1);
        s.add(RB_TYPE_DRB, 1, 4, 5);
        MacRxPdu rx{};
        rx.data = pdus[i].data();
        rx.len = (int)pdus[i].size();
        mac_parse_pdu(&s.enb, &rx);
        parsed.push_back(rx);
        rx.data = nullptr;
    }
    const std::string out = run_tshark(
            pcap,
            "-T fields -E separator='|' -E aggregator=',' -e mac-nr.ulsch.lcid "
            "-e mac-nr.control.crnti -e mac-nr.control.bsr.short.lcg -e mac-nr.control.bsr.bs-lcg0 "
            "-e mac-nr.control.bsr.bs-lcg2 -e mac-nr.control.bsr.bs-lcg3 -e "
            "mac-nr.control.se-phr.ph "
            "-e mac-lte.ulsch.lcid -e mac-lte.control.crnti -e mac-lte.control.bsr.lcg-id "
            "-e mac-lte.control.bsr.buffer-size -e mac-lte.control.bsr.buffer-size-0 "
            "-e mac-lte.control.bsr.buffer-size-1 -e mac-lte.control.bsr.buffer-size-3 "
            "-e mac-lte.control.power-headroom.level -e mac-lte.sch.length -e _ws.malformed",
            "ul");
    auto rows = field_rows(out);
    ASSERT_EQ(rows.size(), cases.size()) << out;
    int n;
    const int32_t *nr8 = mac_bsr_table(MAC_BSR_NR_8, &n);
    const int32_t *nr5 = mac_bsr_table(MAC_BSR_NR_5, &n);
    const int32_t *lte = mac_bsr_table(MAC_BSR_LTE, &n);
    auto num = [](const std::string &s) {
        return s.empty() ? -1 : (int)strtol(s.c_str(), nullptr, 0);
    };
    int values = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        auto c = rows[i];
        c.resize(17);
        for (int k = 1; k < 15; k++)
            values += !c[(size_t)k].empty() && k != 7;
        const MacRxPdu &rx = parsed[i];
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_TRUE(c[16].empty()) << "malformed";
        if (cases[i].nr) {
            if (!c[1].empty()) {
                EXPECT_EQ(mac_find_crnti_nr(pdus[i].data(), (int)pdus[i].size()), num(c[1]));
            }
            if (!c[2].empty()) { // short (truncated) BSR: 5-bit index of that LCG
                int lcg = num(c[2]);
                const std::string &bs = lcg == 3 ? c[5] : lcg == 2 ? c[4] : c[3];
                EXPECT_EQ(rx.lcg_buffer_size[lcg], nr5[num(bs)]);
            } else if (!c[3].empty()) {
                EXPECT_EQ(rx.lcg_buffer_size[0], nr8[num(c[3])]);
                EXPECT_EQ(rx.lcg_buffer_size[2], nr8[num(c[4])]);
            }
            if (!c[6].empty()) {
                EXPECT_EQ(rx.phr_lcid, 57);
                EXPECT_EQ(rx.data[rx.phr_offset] & 63, num(c[6]));
            }
        } else {
            if (!c[8].empty()) {
                EXPECT_EQ(mac_find_crnti(pdus[i].data(), (int)pdus[i].size()), num(c[8]));
            }
            if (!c[9].empty()) {
                EXPECT_EQ(rx.lcg_buffer_size[num(c[9])], lte[num(c[10])]);
            }
            if (!c[11].empty()) {
                EXPECT_EQ(rx.lcg_buffer_size[0], lte[num(c[11])]);
                EXPECT_EQ(rx.lcg_buffer_size[1], lte[num(c[12])]);
                EXPECT_EQ(rx.lcg_buffer_size[3], lte[num(c[13])]);
            }
            if (!c[14].empty()) {
                EXPECT_EQ(rx.phr_lcid, 26);
                EXPECT_EQ(rx.data[rx.phr_offset] & 63, num(c[14]));
            }
        }
        EXPECT_TRUE(rx.bsr_received ||
                    (c[2].empty() && c[3].empty() && c[9].empty() && c[11].empty()));
    }
    EXPECT_GE(values, 15); // C-RNTIs, BSRs and PHRs were all decoded
}

// Every index of the four tables: the dissector's range text ("a < BS <= b")
// against the byte count the parser reports.
TEST(MacTshark, BufferSizeTables)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    Pcap pcap;
    struct Probe {
        int rat, flags;
        Bytes pdu;
        int lcg;
    };
    std::vector<Probe> probes;
    for (int i = 0; i < 32; i++)
        probes.push_back(Probe{MAC_RAT_NR, 0, {61, (uint8_t)(1 << 5 | i)}, 1});
    for (int i = 0; i < 255; i++)
        probes.push_back(Probe{MAC_RAT_NR, 0, {62, 2, 0x01, (uint8_t)i}, 0});
    for (int i = 0; i < 64; i++)
        probes.push_back(Probe{MAC_RAT_LTE, 0, {0x1d, (uint8_t)i}, 0});
    for (int i = 0; i < 64; i++)
        probes.push_back(Probe{MAC_RAT_LTE, MAC_FLAG_EXT_BSR, {0x1d, (uint8_t)i}, 0});
    for (const Probe &p : probes)
        pcap.add_pdu(p.rat == MAC_RAT_NR, 0, p.pdu,
                     p.flags & MAC_FLAG_EXT_BSR ? Bytes{0x08} : Bytes{}); // extended sizes tag
    const std::string out = run_tshark(pcap, "-O mac-nr,mac-lte -V", "bsr");
    std::stringstream ls(out);
    std::string line;
    size_t k = 0;
    int checked = 0;
    while (std::getline(ls, line)) {
        // "Buffer Size ...: <range> (<index>)", range "BS = 0", "a < BS <= b" or "BS > b".
        const size_t at = line.find("Buffer Size");
        const size_t open = line.rfind('(');
        if (at == std::string::npos || open == std::string::npos || open < at)
            continue;
        const std::string range = line.substr(line.find(": ", at) + 2);
        long want = 0;
        if (range.find("<= ") != std::string::npos)
            want = atol(range.c_str() + range.find("<= ") + 3);
        else if (range.find("BS > ") != std::string::npos)
            want = 100000000;
        const int index = atoi(line.c_str() + open + 1);
        ASSERT_LT(k, probes.size());
        const Probe &p = probes[k++];
        Sets s(p.rat, p.flags);
        MacRxPdu rx{};
        rx.data = p.pdu.data();
        rx.len = (int)p.pdu.size();
        mac_parse_pdu(&s.enb, &rx);
        ASSERT_EQ(rx.bsr_received, 1);
        // This dissector's 6-bit table has a typing error at index 45 (10276
        // where the standard's ranges give 10287, the next row's lower bound).
        if (p.rat == MAC_RAT_LTE && !p.flags && index == 45 && want == 10276)
            want = 10287;
        EXPECT_EQ(rx.lcg_buffer_size[p.lcg], want) << line;
        checked++;
    }
    EXPECT_EQ(checked, (int)probes.size());
}

} // namespace
