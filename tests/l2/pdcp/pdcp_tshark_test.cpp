// Our PDUs as Wireshark's PDCP dissectors read them, through their UDP framing
// (heuristics pdcp_lte_udp and pdcp_nr_udp). Skipped without tshark.
#include "pdcp_harness.h"

#include "test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

using namespace pdcp_test;

namespace
{

bool
have_tshark()
{
    return system("command -v tshark > /dev/null 2>&1") == 0;
}

struct Frame {
    Bytes udp_payload;
};

void
put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void
put32le(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

/// Writes Ethernet/IPv4/UDP frames to a classic pcap file.
void
write_pcap(const std::string &path, const std::vector<Bytes> &payloads)
{
    Bytes out;
    put32le(out, 0xa1b2c3d4);
    out.push_back(2);
    out.push_back(0);
    out.push_back(4);
    out.push_back(0);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 65535);
    put32le(out, 1);
    uint32_t t = 0;
    for (const Bytes &pl : payloads) {
        Bytes f(12, 0);
        put16(f, 0x0800);
        Bytes ip = {0x45, 0};
        put16(ip, (uint16_t)(20 + 8 + pl.size()));
        put16(ip, (uint16_t)t);
        put16(ip, 0);
        ip.push_back(64);
        ip.push_back(17);
        put16(ip, 0);
        for (int k = 0; k < 2; k++) {
            ip.push_back(127);
            ip.push_back(0);
            ip.push_back(0);
            ip.push_back(1);
        }
        f.insert(f.end(), ip.begin(), ip.end());
        put16(f, 40000);
        put16(f, 9999);
        put16(f, (uint16_t)(8 + pl.size()));
        put16(f, 0);
        f.insert(f.end(), pl.begin(), pl.end());
        put32le(out, t++);
        put32le(out, 0);
        put32le(out, (uint32_t)f.size());
        put32le(out, (uint32_t)f.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(out.data(), 1, out.size(), fp);
    fclose(fp);
}

/// UDP framing of a PDCP-LTE PDU (signalling plane 1, user plane 2).
Bytes
lte_frame(int plane, int sn_bits, int dir, const Bytes &pdu)
{
    std::string start = "pdcp-lte";
    Bytes b(start.begin(), start.end());
    b.push_back(0); // header present
    b.push_back((uint8_t)plane);
    b.push_back(0); // no ROHC
    b.push_back(0x02);
    b.push_back((uint8_t)sn_bits);
    b.push_back(0x03);
    b.push_back((uint8_t)dir);
    if (plane == 1) {
        b.push_back(0x04);
        b.push_back(1); // DCCH
    }
    b.push_back(0x0e);
    put16(b, 1); // UE id
    b.push_back(0x01);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

/// UDP framing of a PDCP-NR PDU.
Bytes
nr_frame(int plane, int sn_bits, int dir, const Bytes &pdu)
{
    std::string start = "pdcp-nr";
    Bytes b(start.begin(), start.end());
    b.push_back((uint8_t)plane);
    b.push_back(0x02);
    b.push_back((uint8_t)sn_bits);
    b.push_back(0x03);
    b.push_back((uint8_t)dir);
    b.push_back(0x04);
    b.push_back(1); // DCCH for SRBs; ignored on the user plane
    b.push_back(0x05);
    b.push_back(plane == 1 ? 1 : 5);
    b.push_back(0x06);
    put16(b, 1);
    b.push_back(0x01);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

std::vector<std::string>
run_tshark(const std::string &pcap, const std::string &fields)
{
    std::string cmd = "tshark -r " + pcap +
                      " --enable-heuristic pdcp_lte_udp --enable-heuristic pdcp_nr_udp -T fields " +
                      fields + " 2>/dev/null";
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof(buf), p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

struct Expect {
    std::string line; ///< the fields tshark prints for the frame
};

TEST(PdcpTshark, DissectorsReadOurPdus)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    struct Flow {
        int rat, mode, bits;
        uint32_t first;
    };
    const Flow flows[] = {
            {PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 30},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 7, 126},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 4094},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 15, 32766},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 18, 5},
            {PDCP_RAT_NR, PDCP_MODE_SRB, 12, 4095},
            {PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 77},
            {PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 18, 262143},
    };
    std::vector<Bytes> frames;
    std::vector<std::string> expect;
    Keys keys(2, 2);
    for (const Flow &f : flows) {
        Wheel wh;
        PdcpConfig c = make_config(f.rat, f.mode, f.bits, 0, &wh.w);
        c.status_report_required = 1;
        Entity e(c);
        if (f.mode == PDCP_MODE_SRB)
            pdcp_set_security(e, keys.cipher, keys.integrity);
        uint32_t mask = (1u << f.bits) - 1;
        if (f.rat == PDCP_RAT_LTE)
            e->next_tx_sn = f.first;
        else
            e->tx_next = f.first;
        for (int i = 0; i < 3; i++)
            pdcp_tx_sdu(e, packet(ipv4_udp(i)), -1, 0, i);
        int plane = f.mode == PDCP_MODE_SRB ? 1 : 2;
        for (const Bytes &pdu : drain(e)) {
            frames.push_back(f.rat == PDCP_RAT_LTE ? lte_frame(plane, f.bits, 1, pdu)
                                                   : nr_frame(plane, f.bits, 1, pdu));
        }
        for (uint32_t i = 0; i < 3; i++) {
            std::string sn = std::to_string((f.first + i) & mask);
            expect.push_back(f.rat == PDCP_RAT_LTE ? sn + "\t\t\t" : "\t\t" + sn + "\t");
        }
        if (f.mode == PDCP_MODE_DRB_RLC_AM) {
            // A status report after receiving COUNTs 0 and 2.
            PdcpConfig cr = make_config(f.rat, f.mode, f.bits, 1, &wh.w);
            cr.status_report_required = 1;
            Entity r(cr);
            Bytes h0(f.bits == 18 ? 3 : 2, 0), h2 = h0;
            h0[0] = h2[0] = 0x80;
            h2.back() = 2;
            h0.push_back(1);
            h2.push_back(1);
            deliver_pdu(r, h0);
            deliver_pdu(r, h2, 1);
            pdcp_reestablish_or_recover_am_drb(r, 1);
            auto rep = drain(r);
            ASSERT_EQ(rep.size(), 1u);
            frames.push_back(f.rat == PDCP_RAT_LTE ? lte_frame(2, f.bits, 0, rep[0])
                                                   : nr_frame(2, f.bits, 0, rep[0]));
            expect.push_back(f.rat == PDCP_RAT_LTE ? "\t1\t\t" : "\t\t\t1");
        }
    }
    char path[] = "/tmp/pdcp_tshark_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_pcap(path, frames);
    auto lines = run_tshark(path, "-e pdcp-lte.seq-num -e pdcp-lte.fms -e pdcp-nr.seq-num "
                                  "-e pdcp-nr.fmc");
    unlink(path);
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], expect[i]) << "frame " << i + 1;
}

} // namespace

namespace
{

/// Keys of the deciphering check, also given to tshark.
const char *kKeyHex = "000102030405060708090a0b0c0d0e0f";

struct DecCase {
    int rat;
    int alg;
};

class PdcpTsharkDecipher : public ::testing::TestWithParam<DecCase>
{
};

// tshark deciphers our user-plane PDUs with the same key and finds the IP
// packets we sent (inner IP identification 0..3).
TEST_P(PdcpTsharkDecipher, UserPlane)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    const DecCase &k = GetParam();
    Wheel wh;
    PdcpConfig c = make_config(k.rat, PDCP_MODE_DRB_RLC_UM, 12, 0, &wh.w);
    Entity e(c);
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)i;
    CryptoCipherCtx *cc = crypto_cipher_new(k.alg, key, 0);
    pdcp_set_security(e, cc, nullptr);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; i++)
        pdcp_tx_sdu(e, packet(ipv4_udp(i)), -1, 0, i);
    for (const Bytes &pdu : drain(e)) {
        if (k.rat == PDCP_RAT_LTE) {
            Bytes f = lte_frame(2, 12, 1, pdu);
            // Channel id (the DRB identity) before the payload tag.
            Bytes ch = {0x0d, 0, c.rb_id};
            f.insert(f.end() - (long)pdu.size() - 1, ch.begin(), ch.end());
            frames.push_back(f);
        } else {
            frames.push_back(nr_frame(2, 12, 1, pdu));
        }
    }
    crypto_cipher_free(cc);
    char path[] = "/tmp/pdcp_tshark_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_pcap(path, frames);
    const char *p = k.rat == PDCP_RAT_LTE ? "pdcp-lte" : "pdcp-nr";
    const char *algs_lte[] = {"EEA0 (NULL)", "EEA1 (SNOW3G)", "EEA2 (AES)", "EEA3 (ZUC)"};
    const char *algs_nr[] = {"NEA0 (NULL)", "NEA1 (SNOW3G)", "NEA2 (AES)", "NEA3 (ZUC)"};
    std::string K = kKeyHex;
    std::string opts =
            std::string("-o \"uat:") + (k.rat == PDCP_RAT_LTE ? "pdcp_lte" : "pdcp_nr") +
            "_ue_keys:\\\"1\\\",\\\"" + K + "\\\",\\\"" + K + "\\\",\\\"" + K + "\\\"" +
            (k.rat == PDCP_RAT_NR ? ",\\\"" + K + "\\\"" : "") + "\" -o \"" + p +
            ".default_ciphering_algorithm:" + (k.rat == PDCP_RAT_LTE ? algs_lte : algs_nr)[k.alg] +
            "\" -o " + p + ".decipher_userplane:TRUE -o " + p + ".show_user_plane_as_ip:TRUE -o " +
            p + ".check_sequence_numbers:Only-PDCP-frames ";
    auto lines = run_tshark(path, opts + "-e ip.id");
    unlink(path);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; i++) {
        char want[32];
        snprintf(want, sizeof(want), ",0x%04x", i);
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Algs, PdcpTsharkDecipher,
                         // The distributions' tshark deciphers AES only (no
                         // SNOW 3G or ZUC code in their builds).
                         ::testing::Values(DecCase{PDCP_RAT_LTE, 2}, DecCase{PDCP_RAT_NR, 2}));

} // namespace
