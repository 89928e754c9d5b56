// GTP-U against implementations no one here wrote: tshark's gtp dissector
// reads a capture of the packets we build, and scapy (contrib gtp) builds
// datagrams that our receive path must take apart.
#include "gtpu_test_util.h"

using namespace gtpu_test;

namespace
{

GtpuHeaderInfo
hinfo(int type, uint32_t teid, int seq, int pdcp, int long_pdcp, GtpuContainerInfo cont)
{
    GtpuHeaderInfo h = {};
    h.teid = teid;
    h.msg_type = (uint8_t)type;
    h.seq_num = seq;
    h.pdcp_sn = pdcp;
    h.long_pdcp = (uint8_t)long_pdcp;
    h.cont = cont;
    return h;
}

TEST(GtpuTshark, DissectorReadsOurPackets)
{
    if (!exists("/usr/bin/tshark"))
        NORVEX_SKIP("tshark not found: /usr/bin/tshark");
    Instance s(loopback4(0), false);
    const auto peer = loopback4(0x1234);
    auto build = [&](GtpuHeaderInfo hi, std::vector<uint8_t> payload) {
        uint8_t buf[GTP_U_HDR_LEN];
        const int hl = build_gtp_u_header(s.s, buf, (int)payload.size(), &hi,
                                          (const struct sockaddr *)&peer);
        std::vector<uint8_t> v(buf, buf + hl);
        v.insert(v.end(), payload.begin(), payload.end());
        return v;
    };
    GtpuContainerInfo dl = no_cont();
    dl.type = GTP_U_CONT_DL;
    dl.qfi = 9;
    dl.flags = GTP_U_CONT_RQI;
    dl.ppi = 5;
    GtpuContainerInfo ul = no_cont();
    ul.type = GTP_U_CONT_UL;
    ul.qfi = 3;
    const std::vector<std::vector<uint8_t>> pkts = {
            build(hinfo(255, 0x11223344, 0x1234, 300, 0, dl), {0xaa, 0xbb}),
            build(hinfo(255, 0x55, -1, 0x2abcd, 1, ul), {0xcc}),
            build(hinfo(2, 0, 7, -1, 0, no_cont()), {}),
            build(hinfo(26, 0xcafef00d, 0, -1, 0, no_cont()), {}),
            build(hinfo(254, 0x66, -1, -1, 0, no_cont()), {}),
    };
    const std::string pcap = "/tmp/norvex_gtpu_" + std::to_string(getpid()) + ".pcap";
    write_pcap(pcap, pkts);
    const std::string out = run(
            "/usr/bin/tshark -n -r " + pcap +
            " -d udp.port==2152,gtp -T fields -E separator=';' -e gtp.flags -e gtp.message"
            " -e gtp.length -e gtp.teid -e gtp.seq_number -e gtp.ext_hdr.pdu_ses_con.pdu_type"
            " -e gtp.ext_hdr.pdu_ses_con.qos_flow_id -e gtp.ext_hdr.pdu_ses_cont.rqi"
            " -e gtp.ext_hdr.pdu_ses_cont.ppi -e gtp.ext_hdr.pdcp_sn -e gtp.ext_hdr.long_pdcp_sn"
            " -e gtp.recovery -e gtp.teid_data -e gtp.gsn_ipv4 -e gtp.ext_hdr.udp_port"
            " 2>/dev/null");
    unlink(pcap.c_str());
    const auto lines = norvex_test::lines_of(out);
    ASSERT_EQ(lines.size(), 5u) << out;
    // flags;type;length;teid;seq;pdu type;qfi;rqi;ppi;pdcp;long pdcp;recovery;teid I;peer;port
    EXPECT_EQ(lines[0], "0x36;0xff;18;0x11223344;0x1234;0;9;1;5;300;;;;;") << out;
    EXPECT_EQ(lines[1], "0x34;0xff;17;0x00000055;;1;3;;;;175053;;;;") << out;
    EXPECT_EQ(lines[2], "0x32;0x02;6;0x00000000;0x0007;;;;;;;0;;;") << out;
    EXPECT_EQ(lines[3], "0x36;0x1a;20;0x00000000;0x0000;;;;;;;;0xcafef00d;127.0.0.1;4660") << out;
    EXPECT_EQ(lines[4], "0x30;0xfe;0;0x00000066;;;;;;;;;;;") << out;
}

TEST(GtpuScapy, ReceivePathTakesScapyDatagramsApart)
{
    if (!exists("/usr/bin/python3"))
        NORVEX_SKIP("python3 not found: /usr/bin/python3");
    if (!run("/usr/bin/python3 -c 'import scapy.contrib.gtp' 2>&1").empty())
        NORVEX_SKIP("python3-scapy is not installed (scripts/install-deps.sh installs it)");
    const std::string out = run("/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                                "/tests/network/gtpu_scapy.py 2>&1");
    std::vector<std::vector<uint8_t>> dgrams, want;
    for (const std::string &l : norvex_test::lines_of(out)) {
        ASSERT_GT(l.size(), 2u) << out;
        std::vector<uint8_t> b;
        for (size_t i = 2; i + 1 < l.size(); i += 2)
            b.push_back((uint8_t)std::stoi(l.substr(i, 2), nullptr, 16));
        (l[0] == 'D' ? dgrams : want).push_back(b);
    }
    ASSERT_FALSE(dgrams.empty()) << out;

    for (bool thread : {true, false}) {
        SCOPED_TRACE(thread ? "thread" : "poll");
        Instance s(loopback4(0), false);
        PollSet *set = lte_pollset_new(nullptr);
        int64_t in_flight = 0;
        GtpuRx c = {};
        c.inst = s.s;
        c.pollset = set;
        c.use_thread = thread;
        c.use_mmsg = 1;
        c.budget = 1 << 30;
        c.in_flight_threshold = 1 << 30;
        c.in_flight = &in_flight;
        GtpuRx rx;
        gtp_u_rx_init(&rx, &c);
        std::vector<std::vector<uint8_t>> got;
        GtpuTunnel *t = gtp_u_tunnel_new(
                s.s, &got,
                [](void *o, PacketBuf *p, int, int, int) {
                    static_cast<std::vector<std::vector<uint8_t>> *>(o)->emplace_back(
                            p->data, p->data + p->len);
                    tvk_free(p);
                },
                nullptr, 0, 1, 0x77);
        Peer peer(AF_INET);
        for (const auto &d : dgrams)
            peer.send_to(s.bound(), d);
        norvex_test::wait_until(
                [&] {
                    int stop = 0;
                    lte_pollset_poll_nowait(set, &stop);
                    return got.size() >= want.size();
                },
                5000);
        EXPECT_EQ(got, want);
        // The Echo Request got its answer with seq 9.
        const auto echo = peer.recv();
        ASSERT_EQ(echo.size(), 14u);
        EXPECT_EQ(echo[9], 9);
        gtp_u_tunnel_free(s.s, t);
        gtp_u_rx_end(&rx);
        lte_pollset_free(set);
    }
}

} // namespace
