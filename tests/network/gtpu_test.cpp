// GTP-U: the header codec over one table of hand-encoded packets (TS 29.281
// clause 5, TS 38.415 clause 5.5.2), tunnels, the receive dispatch and the
// sending paths against plain UDP peer sockets on the loopback, the receive
// and transmit threads, and the packet printer.
#include "gtpu_test_util.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "network/network.h"

#include <set>

using namespace gtpu_test;

namespace
{

/* ---- Header codec ---- */

struct HeaderCase {
    const char *name;
    GtpuHeaderInfo hi;
    std::vector<uint8_t> header; // the expected header bytes, written from the standards
};

GtpuHeaderInfo
info(int type, uint32_t teid, int seq = -1, int pdcp = -1, int long_pdcp = 0,
     GtpuContainerInfo cont = no_cont())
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

GtpuContainerInfo
dl(int qfi, int rqi, int ppi, int64_t mbs_sn)
{
    GtpuContainerInfo c = {};
    c.type = GTP_U_CONT_DL;
    c.qfi = (uint8_t)qfi;
    c.flags = (uint8_t)((rqi ? GTP_U_CONT_RQI : 0) | (mbs_sn >= 0 ? GTP_U_CONT_MBS_SN : 0));
    c.ppi = (int8_t)ppi;
    c.mbs_qfi_sn = mbs_sn >= 0 ? (uint32_t)mbs_sn : 0;
    return c;
}

GtpuContainerInfo
ul(int qfi)
{
    GtpuContainerInfo c = no_cont();
    c.type = GTP_U_CONT_UL;
    c.qfi = (uint8_t)qfi;
    return c;
}

// Payload of 3 bytes after every header; the length field counts it.
const std::vector<HeaderCase> &
header_cases()
{
    static const std::vector<HeaderCase> cases = {
            {"plain", info(255, 0x11223344), {0x30, 0xff, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44}},
            {"seq only",
             info(255, 1, 0x1234),
             {0x32, 0xff, 0x00, 0x07, 0, 0, 0, 1, 0x12, 0x34, 0x00, 0x00}},
            {"echo request",
             info(1, 0, 7),
             {0x32, 0x01, 0x00, 0x07, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00}},
            {"echo response",
             info(2, 0, 7),
             {0x32, 0x02, 0x00, 0x09, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00, 14, 0}},
            {"pdcp 15 bits",
             info(255, 2, -1, 0x1234),
             {0x34, 0xff, 0x00, 0x0b, 0, 0, 0, 2, 0, 0, 0, 0xC0, 0x01, 0x12, 0x34, 0x00}},
            {"pdcp 18 bits",
             info(255, 3, -1, 0x2abcd, 1),
             {0x34, 0xff, 0x00, 0x0f, 0,    0,    0, 3, 0, 0,
              0,    0x82, 0x02, 0x02, 0xab, 0xcd, 0, 0, 0, 0x00}},
            {"ul container",
             info(255, 4, -1, -1, 0, ul(9)),
             {0x34, 0xff, 0x00, 0x0b, 0, 0, 0, 4, 0, 0, 0, 0x85, 0x01, 0x10, 0x09, 0x00}},
            {"dl container",
             info(255, 5, -1, -1, 0, dl(5, 1, -1, -1)),
             {0x34, 0xff, 0x00, 0x0b, 0, 0, 0, 5, 0, 0, 0, 0x85, 0x01, 0x00, 0x45, 0x00}},
            {"dl container mbs",
             info(255, 6, -1, -1, 0, dl(63, 0, -1, 0x01020304)),
             {0x34, 0xff, 0x00, 0x0f, 0,    0,    0,    6,    0,    0,
              0,    0x85, 0x02, 0x02, 0x3f, 0x01, 0x02, 0x03, 0x04, 0x00}},
            {"dl container ppi",
             info(255, 7, -1, -1, 0, dl(1, 0, 5, -1)),
             {0x34, 0xff, 0x00, 0x0f, 0,    0,    0, 7, 0, 0,
              0,    0x85, 0x02, 0x00, 0x81, 0xa0, 0, 0, 0, 0x00}},
            {"dl container ppi mbs",
             info(255, 8, -1, -1, 0, dl(2, 1, 7, 0xdeadbeef)),
             {0x34, 0xff, 0x00, 0x13, 0,    0,    0,    8,    0, 0, 0, 0x85,
              0x03, 0x02, 0xc2, 0xe0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0x00}},
            {"dl container ppi mbs pdcp",
             info(255, 9, 3, 0x7fff, 0, dl(2, 0, 0, 0)),
             {0x36, 0xff, 0x00, 0x17, 0,    0,    0, 9, 0x00, 0x03, 0,    0x85, 0x03, 0x02,
              0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0,    0xC0, 0x01, 0x7f, 0xff, 0x00}},
            {"end marker", info(254, 10), {0x30, 0xfe, 0x00, 0x03, 0, 0, 0, 10}},
    };
    return cases;
}

TEST(GtpuHeader, BuildsAndParsesEveryForm)
{
    Instance s(loopback4(0), false);
    const uint8_t payload[3] = {0xa1, 0xa2, 0xa3};
    const auto peer = loopback4(2152);
    std::set<size_t> lengths;
    for (const HeaderCase &c : header_cases()) {
        SCOPED_TRACE(c.name);
        uint8_t buf[GTP_U_HDR_LEN + 3];
        memset(buf, 0x5a, sizeof(buf));
        const int hl = build_gtp_u_header(s.s, buf, 3, &c.hi, (const struct sockaddr *)&peer);
        ASSERT_EQ(hl, (int)c.header.size());
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + hl), c.header);
        lengths.insert(c.header.size());
        memcpy(buf + hl, payload, 3);

        // Parsed back, with bytes beyond the length field that are ignored.
        std::vector<uint8_t> pkt(buf, buf + hl + 3);
        pkt.insert(pkt.end(), {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee});
        GtpuHeaderInfo got;
        const uint8_t *pl = nullptr;
        const int n = gtp_u_parse_header(&got, &pl, pkt.data(), (int)pkt.size());
        ASSERT_EQ(n, c.hi.msg_type == 2 ? 5 : 3); // the Recovery IE is payload to the parser
        EXPECT_EQ(pl - pkt.data(), c.hi.msg_type == 2 ? 12 : hl);
        EXPECT_EQ(got.teid, c.hi.teid);
        EXPECT_EQ(got.msg_type, c.hi.msg_type);
        EXPECT_EQ(got.seq_num, c.hi.seq_num);
        EXPECT_EQ(got.pdcp_sn, c.hi.pdcp_sn);
        EXPECT_EQ(got.long_pdcp, c.hi.long_pdcp);
        EXPECT_EQ(got.cont.type, c.hi.cont.type);
        if (c.hi.cont.type != GTP_U_CONT_NONE) {
            EXPECT_EQ(got.cont.qfi, c.hi.cont.qfi);
            EXPECT_EQ(got.cont.flags, c.hi.cont.flags);
            if (c.hi.cont.type == GTP_U_CONT_DL) {
                EXPECT_EQ(got.cont.ppi, c.hi.cont.ppi);
            }
            if (c.hi.cont.flags & GTP_U_CONT_MBS_SN) {
                EXPECT_EQ(got.cont.mbs_qfi_sn, c.hi.cont.mbs_qfi_sn);
            }
        }
    }
    // Error Indications: 28 bytes for an IPv4 instance, 40 for IPv6, with
    // the UDP port of the peer and the instance's own address.
    {
        Instance s6(loopback6(0), false);
        GtpuHeaderInfo e = info(26, 0xcafef00d, 0);
        uint8_t buf[GTP_U_HDR_LEN];
        const auto p4 = loopback4(0x1234), p6 = loopback6(0x1234);
        ASSERT_EQ(build_gtp_u_header(s.s, buf, 0, &e, (const struct sockaddr *)&p4), 28);
        const std::vector<uint8_t> v4 = {0x36, 26,   0x00, 0x14, 0,    0,    0,  0,    0,    0,
                                         0,    0x40, 0x01, 0x12, 0x34, 0x00, 16, 0xca, 0xfe, 0xf0,
                                         0x0d, 133,  0x00, 0x04, 127,  0,    0,  1};
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 28), v4);
        ASSERT_EQ(build_gtp_u_header(s6.s, buf, 0, &e, (const struct sockaddr *)&p6), 40);
        EXPECT_EQ(buf[23], 16);
        EXPECT_EQ(buf[39], 1); // ::1
        lengths.insert(28);
        lengths.insert(40);
    }
    EXPECT_EQ(lengths, (std::set<size_t>{8, 12, 14, 16, 20, 24, 28, 40}));
}

TEST(GtpuHeader, PdcpNumbersKeepTheirWidth)
{
    Instance s(loopback4(0), false);
    const auto peer = loopback4(2152);
    const struct {
        int sn, long_pdcp, want;
    } rows[] = {{0x7fff, 0, 0x7fff},    {0x8123, 0, 0x0123},    {0x3ffff, 1, 0x3ffff},
                {0x4abcde, 1, 0x2bcde}, {0xffffff, 1, 0x3ffff}, {0, 1, 0}};
    for (const auto &r : rows) {
        uint8_t buf[GTP_U_HDR_LEN];
        GtpuHeaderInfo hi = info(255, 1, -1, r.sn, r.long_pdcp);
        const int hl = build_gtp_u_header(s.s, buf, 0, &hi, (const struct sockaddr *)&peer);
        GtpuHeaderInfo got;
        const uint8_t *pl;
        ASSERT_EQ(gtp_u_parse_header(&got, &pl, buf, hl), 0);
        EXPECT_EQ(got.pdcp_sn, r.want) << std::hex << r.sn;
        EXPECT_EQ(got.long_pdcp, r.long_pdcp);
    }
}

TEST(GtpuHeader, InvalidFormsAreRefused)
{
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> bad = {
            {"too short", {0x30, 0xff, 0x00, 0x00, 0, 0, 0}},
            {"version 2", {0x50, 0xff, 0x00, 0x00, 0, 0, 0, 1}},
            {"GTP'", {0x20, 0xff, 0x00, 0x00, 0, 0, 0, 1}},
            {"length beyond", {0x30, 0xff, 0x00, 0x02, 0, 0, 0, 1, 0xaa}},
            {"S without room", {0x32, 0xff, 0x00, 0x03, 0, 0, 0, 1, 0, 1, 0}},
            {"E without room for an extension",
             {0x34, 0xff, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0xC0}},
            {"extension length 0",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x00, 0x10, 0x09, 0x00}},
            {"extension beyond the length", {0x34, 0xff, 0x00, 0x08, 0,    0,    0, 1, 0, 0,
                                             0,    0x85, 0x02, 0x10, 0x09, 0x00, 0, 0, 0, 0}},
            {"PDCP PDU Number of 2 units", {0x34, 0xff, 0x00, 0x0c, 0,    0, 0, 1, 0, 0,
                                            0,    0xC0, 0x02, 0x12, 0x34, 0, 0, 0, 0, 0x00}},
            {"Long PDCP PDU Number of 1 unit",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0x82, 0x01, 0x01, 0x34, 0x00}},
            {"container PDU type 2",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x01, 0x20, 0x09, 0x00}},
            {"DL container MBS number cut",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x01, 0x02, 0x09, 0x00}},
            {"DL container time stamp cut", {0x34, 0xff, 0x00, 0x0c, 0,    0, 0, 1, 0, 0,
                                             0,    0x85, 0x02, 0x08, 0x09, 0, 0, 0, 0, 0x00}},
            {"UL container time stamps cut", {0x34, 0xff, 0x00, 0x0c, 0,    0, 0, 1, 0, 0,
                                              0,    0x85, 0x02, 0x18, 0x09, 0, 0, 0, 0, 0x00}},
            {"UL container new-IE byte cut",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x01, 0x10, 0xc9, 0x00}},
            {"chain runs past the length",
             {0x34, 0xff, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0xC0, 0x01, 0x12, 0x34, 0xC0}},
    };
    for (const auto &[name, b] : bad) {
        GtpuHeaderInfo hi;
        const uint8_t *pl;
        EXPECT_EQ(gtp_u_parse_header(&hi, &pl, b.data(), (int)b.size()), -1) << name;
    }
    // Unknown extension types are skipped; UL optional fields that fit pass
    // (here the UL QFI sequence number).
    const std::vector<uint8_t> ok = {0x34, 0xff, 0x00, 0x11, 0,    0,    0,    1,    0,
                                     0,    0,    0x40, 0x01, 0x08, 0x68, 0x85, 0x02, 0x11,
                                     0x07, 1,    2,    3,    0,    0x00, 0x99};
    GtpuHeaderInfo hi;
    const uint8_t *pl;
    ASSERT_EQ(gtp_u_parse_header(&hi, &pl, ok.data(), (int)ok.size()), 1);
    EXPECT_EQ(*pl, 0x99);
    EXPECT_EQ(hi.cont.type, GTP_U_CONT_UL);
}

/* ---- Tunnels ---- */

void
noop_recv(void *, PacketBuf *p, int, int, int)
{
    tvk_free(p);
}

TEST(GtpuTunnel, TeidRules)
{
    Instance s(loopback4(0), false); // sequential TEIDs
    s.s->last_teid = 0xffffffff;
    GtpuTunnel *a = gtp_u_tunnel_new(s.s, nullptr, noop_recv, nullptr, 0, 0, 0);
    EXPECT_EQ(a->teid, 1u) << "0 becomes 1";
    GtpuTunnel *f = gtp_u_tunnel_new(s.s, nullptr, noop_recv, nullptr, 0, 1, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gtp_u_tunnel_new(s.s, nullptr, noop_recv, nullptr, 0, 1, 2), nullptr)
            << "a fixed TEID in use is refused";
    GtpuTunnel *b = gtp_u_tunnel_new(s.s, nullptr, noop_recv, nullptr, 0, 0, 0);
    EXPECT_EQ(b->teid, 3u) << "a TEID in use is drawn again";
    EXPECT_EQ(gtp_u_tunnel_find(s.s, 2), f);
    gtp_u_tunnel_free(s.s, f);
    EXPECT_EQ(gtp_u_tunnel_find(s.s, 2), nullptr);
    gtp_u_tunnel_free(s.s, a);
    gtp_u_tunnel_free(s.s, b);

    // Random TEIDs: distinct, never 0, and the map grows past its 256 buckets.
    Instance r(loopback4(0), true);
    std::vector<GtpuTunnel *> ts;
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        ts.push_back(gtp_u_tunnel_new(r.s, nullptr, noop_recv, nullptr, 0, 0, 0));
        EXPECT_NE(ts.back()->teid, 0u);
        seen.insert(ts.back()->teid);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_GT(r.s->teid_map->size, 256);
    // Not a counter: consecutive TEIDs differ by more than one almost always.
    int steps = 0;
    for (size_t i = 1; i < ts.size(); i++)
        steps += ts[i]->teid == ts[i - 1]->teid + 1;
    EXPECT_LT(steps, 3);
    for (GtpuTunnel *t : ts)
        gtp_u_tunnel_free(r.s, t);
}

/* ---- Receive dispatch ---- */

struct Delivered {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<int> pdcp, long_flag;
    std::vector<GtpuContainerInfo> conts;
    int end_markers = 0;
    std::vector<GtpEndpoint> err_inds;
};

void
record_recv(void *opaque, PacketBuf *p, int pdcp, int long_pdcp, int type)
{
    Delivered *d = static_cast<Delivered *>(opaque);
    EXPECT_EQ(type, 255);
    d->payloads.emplace_back(p->data, p->data + p->len);
    d->pdcp.push_back(pdcp);
    d->long_flag.push_back(long_pdcp);
    d->conts.push_back(gtp_u_rx_packet(p)->cont);
    tvk_free(p); // the packet is the callback's
}

void
record_end_marker(void *opaque, PacketBuf *)
{
    static_cast<Delivered *>(opaque)->end_markers++;
}

void
record_err_ind(void *opaque, const GtpEndpoint *ep)
{
    static_cast<Delivered *>(opaque)->err_inds.push_back(*ep);
}

// Hands @p bytes to the dispatch as received from @p peer; frees what is
// not taken. @return the dispatch's result.
int
dispatch(GtpuInstance *s, const std::vector<uint8_t> &bytes, const Peer &peer)
{
    GtpuRxPacket *p = gtp_u_rx_packet_new(0, (int)bytes.size(), 4);
    memcpy(p->pb.data, bytes.data(), bytes.size());
    p->pb.len = (int)bytes.size();
    p->addr_len = peer.addr_len();
    memcpy(p->addr, &peer.addr, (size_t)p->addr_len);
    const int r = gtp_u_recv_packet(s, &p->pb);
    if (!r)
        tvk_free(p);
    return r;
}

TEST(GtpuRecv, DispatchesByMessageType)
{
    LogCapture log;
    Delivered d;
    Instance s(loopback4(0), false, [&](GtpuConfig &c) {
        c.log = log.ctx;
        c.err_ind_cb = record_err_ind;
        c.err_ind_opaque = &d;
    });
    Peer peer(AF_INET);
    GtpuTunnel *t = gtp_u_tunnel_new(s.s, &d, record_recv, record_end_marker, 0, 1, 0x100);

    // G-PDU with a DL container and a PDCP number: to the callback.
    EXPECT_EQ(dispatch(s.s, {0x34, 0xff, 0x00, 0x0e, 0,    0,    1,    0,    0,    0,    0,
                             0x85, 0x01, 0x00, 0x45, 0xC0, 0x01, 0x00, 0x2a, 0x00, 0xde, 0xad},
                       peer),
              2);
    ASSERT_EQ(d.payloads.size(), 1u);
    EXPECT_EQ(d.payloads[0], (std::vector<uint8_t>{0xde, 0xad}));
    EXPECT_EQ(d.pdcp[0], 42);
    EXPECT_EQ(d.conts[0].type, GTP_U_CONT_DL);
    EXPECT_EQ(d.conts[0].qfi, 5);
    EXPECT_EQ(d.conts[0].flags, GTP_U_CONT_RQI);
    // An empty G-PDU is still handed over (and not freed by the caller).
    EXPECT_NE(dispatch(s.s, {0x30, 0xff, 0x00, 0x00, 0, 0, 1, 0}, peer), 0);
    EXPECT_EQ(d.payloads.size(), 2u);
    // End Marker: the callback sees it, the caller frees it.
    EXPECT_EQ(dispatch(s.s, {0x30, 0xfe, 0x00, 0x00, 0, 0, 1, 0}, peer), 0);
    EXPECT_EQ(d.end_markers, 1);

    // Echo Request seq 7: a 14-byte Echo Response, seq 7, Recovery 0.
    dispatch(s.s, {0x32, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x07, 0, 0}, peer);
    EXPECT_EQ(peer.recv(),
              (std::vector<uint8_t>{0x32, 0x02, 0x00, 0x06, 0, 0, 0, 0, 0x00, 0x07, 0, 0, 14, 0}));
    // Without a sequence number it is ignored; a G-PDU with TEID 0 is never
    // answered; the Echo Request after them shows nothing came before.
    dispatch(s.s, {0x30, 0x01, 0x00, 0x00, 0, 0, 0, 0}, peer);
    dispatch(s.s, {0x30, 0xff, 0x00, 0x01, 0, 0, 0, 0, 0x45}, peer);
    dispatch(s.s, {0x32, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x08, 0, 0}, peer);
    EXPECT_EQ(peer.recv()[9], 0x08);

    // Unknown non-zero TEID: an Error Indication of 28 bytes.
    dispatch(s.s, {0x30, 0xff, 0x00, 0x01, 0x0b, 0xad, 0xbe, 0xef, 0x45}, peer);
    const auto ei = peer.recv();
    ASSERT_EQ(ei.size(), 28u);
    EXPECT_EQ(ei[1], 26);
    EXPECT_EQ(std::vector<uint8_t>(ei.begin() + 16, ei.begin() + 21),
              (std::vector<uint8_t>{16, 0x0b, 0xad, 0xbe, 0xef}));
    EXPECT_EQ((ei[13] << 8 | ei[14]), peer.port());

    // Invalid packets are dropped with "Invalid PDU".
    dispatch(s.s, {0x30, 0xff, 0x00, 0x09, 0, 0, 1, 0}, peer);
    EXPECT_TRUE(log.has("Invalid PDU")) << log.text();

    // Error Indications received: the family from the address element's own
    // length; other lengths are refused.
    const std::vector<uint8_t> ei4 = {0x32, 26, 0x00, 0x10, 0,    0,    0,    0,   0,    0,
                                      0,    0,  16,   0x01, 0x02, 0x03, 0x04, 133, 0x00, 0x04,
                                      10,   1,  2,    3,    0xee, 0xee, 0xee, 0xee};
    dispatch(s.s, ei4, peer);
    std::vector<uint8_t> ei6 = {0x32, 26, 0x00, 0x1c, 0,    0,    0,    0,   0,    0,
                                0,    0,  16,   0x0a, 0x0b, 0x0c, 0x0d, 133, 0x00, 0x10};
    for (int i = 0; i < 16; i++)
        ei6.push_back((uint8_t)(0x20 + i));
    dispatch(s.s, ei6, peer);
    // An IPv4 element followed by 12 more bytes stays IPv4.
    std::vector<uint8_t> ei4long = ei4;
    ei4long.insert(ei4long.end(), 12, 0x77);
    ei4long[3] = (uint8_t)(ei4long.size() - 8);
    dispatch(s.s, ei4long, peer);
    std::vector<uint8_t> bad_len = ei6;
    bad_len[19] = 8;
    dispatch(s.s, bad_len, peer);
    ASSERT_EQ(d.err_inds.size(), 3u);
    const auto *a4 = (const struct sockaddr_in *)&d.err_inds[0].addr;
    EXPECT_EQ(a4->sin_family, AF_INET);
    EXPECT_EQ(ntohl(a4->sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(a4->sin_port), 2152);
    EXPECT_EQ(d.err_inds[0].addr_len, 16);
    EXPECT_EQ(d.err_inds[0].teid, 0x01020304u);
    const auto *a6 = (const struct sockaddr_in6 *)&d.err_inds[1].addr;
    EXPECT_EQ(a6->sin6_family, AF_INET6);
    EXPECT_EQ(a6->sin6_addr.s6_addr[15], 0x2f);
    EXPECT_EQ(d.err_inds[1].addr_len, 28);
    EXPECT_EQ(d.err_inds[2].addr.ss_family, AF_INET);
    gtp_u_tunnel_free(s.s, t);
}

TEST(GtpuRecv, ErrorIndicationsIPv6AndRateLimit)
{
    Instance s(loopback6(0), false);
    Peer peer(AF_INET6);
    dispatch(s.s, {0x30, 0xff, 0x00, 0x01, 0, 0, 0, 9, 0x45}, peer);
    const auto ei = peer.recv();
    ASSERT_EQ(ei.size(), 40u);
    EXPECT_EQ(ei[21], 133);
    EXPECT_EQ(ei[23], 16);

    // A flood of unknown TEIDs is answered at most GTP_U_ERR_IND_PER_SEC
    // times a second; the rest is counted.
    const int n = 2 * GTP_U_ERR_IND_PER_SEC + 300;
    const int64_t t0 = tvk_get_time_ms();
    for (int i = 0; i < n; i++)
        dispatch(s.s, {0x30, 0xff, 0x00, 0x01, 0, 0, 0, 9, 0x45}, peer);
    const int64_t seconds = (tvk_get_time_ms() - t0) / 1000 + 2;
    EXPECT_GE(s.s->err_ind_dropped, n - seconds * GTP_U_ERR_IND_PER_SEC);
    EXPECT_GT(s.s->err_ind_dropped, 0);
}

/* ---- Sending ---- */

TEST(GtpuSend, OnePacketCarriesItsTos)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Instance s(family == AF_INET ? loopback4(0) : loopback6(0), false);
        Peer peer(family, true);
        const uint8_t data[5] = {1, 2, 3, 4, 5};
        gtp_u_send_sdu_direct(s.s, data, 5, (const struct sockaddr *)&peer.addr, peer.addr_len(),
                              0x42, 17, 0, 0xb8, 0, nullptr);
        int tos = -1;
        const auto got = peer.recv(&tos);
        EXPECT_EQ(tos, 0xb8);
        ASSERT_EQ(got.size(), 16u + 5);
        EXPECT_EQ(got[11], 0xC0);
        // Without a TOS the default class 0.
        gtp_u_send_sdu_direct(s.s, data, 5, (const struct sockaddr *)&peer.addr, peer.addr_len(),
                              0x42, -1, 0, -1, 0, nullptr);
        peer.recv(&tos);
        EXPECT_EQ(tos, 0);
        // The send counter holds the payload bytes of both datagrams.
        EXPECT_EQ(gtp_u_tx_bytes(s.s), 10);
    }
}

// Queues @p count G-PDUs of @p size bytes to @p peer with @p tos, PDCP
// numbers from @p first on (byte i of the packet with number n = n + i).
void
queue_packets(ListHead *list, const Peer &peer, int count, int size, int tos = -1, int first = 0)
{
    for (int k = first; k < first + count; k++) {
        std::vector<uint8_t> b((size_t)size);
        for (int i = 0; i < size; i++)
            b[(size_t)i] = (uint8_t)(k + i);
        GtpuTxPacket *p = gtp_u_tx_packet_new(b.data(), size, (const struct sockaddr *)&peer.addr,
                                              peer.addr_len(), 0x1000);
        p->pdcp_sn = k;
        p->tos = (int16_t)tos;
        list_add_tail(&p->pb.link, list);
    }
}

// Parses every GTP-U packet of @p dgrams; checks the payload pattern and
// returns the PDCP numbers in order.
std::vector<int>
packets_of(const std::vector<std::vector<uint8_t>> &dgrams, int size)
{
    std::vector<int> sns;
    for (const auto &d : dgrams) {
        size_t off = 0;
        while (off + 8 <= d.size()) {
            GtpuHeaderInfo hi;
            const uint8_t *pl;
            const int n = gtp_u_parse_header(&hi, &pl, d.data() + off, (int)(d.size() - off));
            EXPECT_EQ(n, size);
            if (n < 0)
                return sns;
            for (int i = 0; i < n; i++)
                EXPECT_EQ(pl[i], (uint8_t)(hi.pdcp_sn + i));
            sns.push_back(hi.pdcp_sn);
            off = (size_t)(pl - d.data()) + (size_t)n;
        }
    }
    return sns;
}

std::vector<int>
iota_vec(int n)
{
    std::vector<int> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = i;
    return v;
}

TEST(GtpuSend, ListsThroughSendmmsgGsoAndBundling)
{
    struct Row {
        const char *name;
        bool gso, bundling;
        int count, size;
        int want_dgrams;
    } rows[] = {
            {"sendmmsg", false, false, 300, 100, 300},
            {"gso", true, false, 300, 100, 300},
            {"bundling", false, true, 1500, 20, 2}, // 1024 packets at most per datagram
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Instance s(loopback4(0), false, [&](GtpuConfig &c) {
            c.use_gso = r.gso;
            c.use_bundling = r.bundling;
        });
        if (r.gso && !s.s->gso)
            GTEST_SKIP() << "UDP segmentation offload not available here";
        EXPECT_EQ(s.s->if_mtu, 65536) << "loopback";
        Peer peer(AF_INET, true);
        peer.grow_buffer();
        ListHead list;
        init_list_head(&list);
        queue_packets(&list, peer, r.count, r.size, 0x20);
        const int64_t sent = gtp_u_send_sdu_list(s.s, &list);
        EXPECT_TRUE(list_empty(&list));
        EXPECT_EQ(sent, (int64_t)r.count * r.size);
        EXPECT_EQ(gtp_u_tx_bytes(s.s), sent);
        const auto dgrams = peer.recv_n(r.want_dgrams);
        EXPECT_EQ(dgrams.size(), (size_t)r.want_dgrams);
        EXPECT_EQ(packets_of(dgrams, r.size), iota_vec(r.count));
        if (r.gso) {
            EXPECT_EQ(s.s->gso, 1);
        }
    }
}

TEST(GtpuSend, BundlingKeepsTheMarginAndOversizeIsDropped)
{
    LogCapture log;
    Instance s(loopback4(0), false, [&](GtpuConfig &c) {
        c.use_bundling = 1;
        c.log = log.ctx;
    });
    // A datagram takes packets while bytes used + next payload + 40 <= Tx
    // buffer; with 16-byte headers: 66 + 50 + 40 <= 200, 132 + 50 + 40 > 200,
    // so two per datagram.
    s.s->tx_buf_size = 200;
    Peer peer(AF_INET);
    ListHead list;
    init_list_head(&list);
    queue_packets(&list, peer, 3, 50);
    // A 300-byte packet in the middle exceeds the Tx buffer.
    queue_packets(&list, peer, 1, 300, -1, 99);
    queue_packets(&list, peer, 3, 50, -1, 3);
    gtp_u_send_sdu_list(s.s, &list);
    const auto dgrams = peer.recv_n(3);
    ASSERT_EQ(dgrams.size(), 3u);
    EXPECT_EQ(dgrams[0].size(), 132u);
    EXPECT_EQ(packets_of(dgrams, 50), iota_vec(6));
    EXPECT_TRUE(log.has("Drop packet greater than Tx buffer (316 > 200)")) << log.text();
}

TEST(GtpuSend, GsoBatchRulesAndTheMtu)
{
    Instance s(loopback4(0), false, [](GtpuConfig &c) { c.use_gso = 1; });
    if (!s.s->gso)
        GTEST_SKIP() << "UDP segmentation offload not available here";
    Peer peer(AF_INET, true);
    peer.grow_buffer();
    Peer other(AF_INET);
    ListHead list;
    init_list_head(&list);
    // Sizes, TOS and peers change along the list; every datagram arrives
    // whole and in order at its peer.
    queue_packets(&list, peer, 70, 100, 0x10, 0);  // 64 + 6
    queue_packets(&list, peer, 10, 200, 0x10, 70); // another size
    queue_packets(&list, peer, 10, 200, 0x48, 80); // another TOS
    queue_packets(&list, other, 5, 200, 0x48, 90); // another peer
    queue_packets(&list, peer, 700, 1400, -1, 95); // 65536-byte bound
    gtp_u_send_sdu_list(s.s, &list);
    std::vector<int> tos;
    const auto got = peer.recv_n(790, &tos);
    ASSERT_EQ(got.size(), 790u);
    EXPECT_EQ(tos[0], 0x10);
    EXPECT_EQ(tos[85], 0x48);
    EXPECT_EQ(tos[100], 0);
    const auto o = other.recv_n(5);
    EXPECT_EQ(o.size(), 5u);
    std::vector<int> sns;
    for (const auto &d : got) {
        GtpuHeaderInfo hi;
        const uint8_t *pl;
        ASSERT_GE(gtp_u_parse_header(&hi, &pl, d.data(), (int)d.size()), 0);
        sns.push_back(hi.pdcp_sn);
    }
    std::vector<int> want = iota_vec(90);
    for (int i = 95; i < 795; i++)
        want.push_back(i);
    EXPECT_EQ(sns, want);

    // Datagrams above the interface MTU leave GSO for the rest of the list:
    // still delivered, GSO stays on for the next list.
    s.s->if_mtu = 1000;
    queue_packets(&list, peer, 20, 1200);
    gtp_u_send_sdu_list(s.s, &list);
    EXPECT_EQ(peer.recv_n(20).size(), 20u);
    EXPECT_EQ(s.s->gso, 1);
}

/* ---- Packet printer ---- */

std::string
printed(LogCapture &log, const std::vector<uint8_t> &pkt, int kind)
{
    const auto peer = loopback4(2152);
    lte_log_start(log.ctx, LOG_LAYER_GTPU, LOG_LEVEL_DEBUG);
    gtp_u_print_packet(log.ctx, 0, (const struct sockaddr *)&peer, pkt.data(), (int)pkt.size(),
                       kind);
    lte_log_stop(log.ctx);
    const auto lines = norvex_test::lines_of(log.text());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("127.0.0.1:2152") != std::string::npos)
            return it->substr(it->find("127.0.0.1:2152"));
    return "";
}

TEST(GtpuPrint, Texts)
{
    LogCapture log;
    Instance s(loopback4(0), false);
    const auto peer = loopback4(2152);
    auto build = [&](GtpuHeaderInfo hi, std::vector<uint8_t> payload) {
        uint8_t buf[GTP_U_HDR_LEN];
        const int hl = build_gtp_u_header(s.s, buf, (int)payload.size(), &hi,
                                          (const struct sockaddr *)&peer);
        std::vector<uint8_t> v(buf, buf + hl);
        v.insert(v.end(), payload.begin(), payload.end());
        return v;
    };
    EXPECT_EQ(printed(log, build(info(255, 0xab, 5, 300, 0, dl(9, 1, 2, 77)), {}), 1),
              "127.0.0.1:2152 G-PDU TEID=0x000000ab RQI=1 QFI=9 PPI=2 MBS_QFI_sn=77 seq=5 "
              "PDCP_sn=300 SDU_len=0: ");
    EXPECT_EQ(printed(log, build(info(254, 1, -1, -1, 0, ul(3)), {}), 1),
              "127.0.0.1:2152 End Marker TEID=0x00000001 QFI=3 SDU_len=0: ");
    EXPECT_EQ(printed(log, build(info(2, 0, 7), {}), 1),
              "127.0.0.1:2152 Echo Response TEID=0x00000000 seq=7 SDU_len=2: ");
    EXPECT_EQ(printed(log, build(info(26, 0x01020304, 0), {}), 1),
              "127.0.0.1:2152 Error Indication TEID=0x00000000 seq=0 SDU_len=12: "
              "TEID_I=0x01020304 GTP_peer=127.0.0.1 ");
    EXPECT_EQ(printed(log, {0x30, 0x07, 0, 0, 0, 0, 0, 1}, 1),
              "127.0.0.1:2152 msg_type=7 TEID=0x00000001 SDU_len=0: ");
    EXPECT_EQ(printed(log, {0x30, 0xff, 0, 9, 0, 0, 0, 1}, 1), "127.0.0.1:2152 Invalid PDU");
    // SYNC type 1: time stamp 0x0102 * 10 ms, packet number, byte count,
    // then the IP packet behind the 11-byte header.
    std::vector<uint8_t> sync1 = {0x10, 0x01, 0x02, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const std::string s1 = printed(log, build(info(255, 2), sync1), 0);
    EXPECT_NE(s1.find("SYNC [type=1 timestamp=2580 ms packet_num=5 byte_count=256] "),
              std::string::npos)
            << s1;
    std::vector<uint8_t> sync0(18, 0);
    sync0[4] = 9;
    EXPECT_NE(printed(log, build(info(255, 2), sync0), 0)
                      .find("SYNC [type=0 timestamp=0 ms packet_num=9 byte_count=0] "),
              std::string::npos);
    std::vector<uint8_t> sync3(19, 0);
    sync3[0] = 0x30;
    EXPECT_NE(printed(log, build(info(255, 2), sync3), 0).find("SYNC [type=3 "), std::string::npos);
    // A type-0 header too short for SYNC is an IP packet to the printer.
    EXPECT_EQ(printed(log, build(info(255, 2), std::vector<uint8_t>(17, 0)), 0).find("SYNC"),
              std::string::npos);
    const auto peer6 = loopback6(2152);
    Instance s6(loopback6(0), false);
    uint8_t buf[GTP_U_HDR_LEN];
    GtpuHeaderInfo e = info(26, 9, 0);
    build_gtp_u_header(s6.s, buf, 0, &e, (const struct sockaddr *)&peer6);
    EXPECT_NE(
            printed(log, std::vector<uint8_t>(buf, buf + 40), 1).find("GTP_peer=0:0:0:0:0:0:0:1 "),
            std::string::npos);
}

/* ---- Instance ---- */

TEST(GtpuOpen, MtuAndSocketSizes)
{
    {
        testing::internal::CaptureStderr();
        Instance s(any4(), false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Warning: failed to retrieve GTP-U interface MTU"), std::string::npos);
        EXPECT_EQ(s.s->if_mtu, 1500);
    }
    {
        Instance s(addr4("127.3.4.5", 0), false);
        EXPECT_EQ(s.s->if_mtu, 65536) << "any 127/8 address is the loopback's";
        EXPECT_EQ(s.s->rx_size, 1500 + GTP_U_HDR_LEN);
        EXPECT_EQ(s.s->tx_buf_size, 1500 + GTP_U_HDR_LEN);
    }
    {
        Instance s(loopback4(0), false, [](GtpuConfig &c) { c.use_bundling = 1; });
        EXPECT_EQ(s.s->rx_size, 65536);
        EXPECT_EQ(s.s->tx_buf_size, 65536 - 28);
        EXPECT_EQ(s.s->large_rx, 1);
        EXPECT_EQ(s.s->gso, 0) << "no GSO with bundling";
    }
    {
        Instance s(loopback6(0), false, [](GtpuConfig &c) { c.use_bundling = 1; });
        EXPECT_EQ(s.s->ip_udp_overhead, 48);
    }
    // Socket buffers above the system's cap: two warnings and the hint,
    // and the instance still opens.
    int rmem = 0, wmem = 0;
    FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
    if (f) {
        if (fscanf(f, "%d", &rmem) != 1)
            rmem = 0;
        fclose(f);
    }
    f = fopen("/proc/sys/net/core/wmem_max", "r");
    if (f) {
        if (fscanf(f, "%d", &wmem) != 1)
            wmem = 0;
        fclose(f);
    }
    if (rmem <= 0 || wmem <= 0 || rmem >= 16777216 || wmem >= 16777216)
        GTEST_SKIP() << "socket buffer caps not readable or not below 16 MiB";
    testing::internal::CaptureStderr();
    Instance s(loopback4(0), false, [](GtpuConfig &c) { c.socket_size = 16777216; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: GTP-U receive buffer set to " + std::to_string(rmem) +
                       " instead of 16777216"),
              std::string::npos)
            << err;
    EXPECT_NE(err.find("Warning: GTP-U send buffer set to " + std::to_string(wmem) +
                       " instead of 16777216"),
              std::string::npos);
    EXPECT_NE(err.find("Hint: "), std::string::npos);
    EXPECT_NE(s.s, nullptr);
}

TEST(GtpuOpen, FailuresReturnNull)
{
    Instance a(loopback4(0), false);
    // The same address and port again: bind fails.
    GtpuConfig c = config_for(a.bound());
    testing::internal::CaptureStderr();
    EXPECT_EQ(gtp_u_open(&c), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gtp: bind"), std::string::npos);
    // A dry run accepts an address in use.
    c.dry_run = 1;
    GtpuInstance *d = gtp_u_open(&c);
    EXPECT_NE(d, nullptr);
    gtp_u_close(d);
}

} // namespace

namespace
{

// Replays the seeds of the fuzz target through the parser, the splitter and
// the dispatch (nothing is sent: a dry-run instance).
TEST(GtpuFuzzSeeds, Replay)
{
    const std::string dir = std::string(NORVEX_TEST_DATA_DIR) + "/gtpu_fuzz";
    Instance s(loopback4(0), false, [](GtpuConfig &c) { c.dry_run = 1; });
    GtpuRx rx = {};
    rx.inst = s.s;
    init_list_head(&rx.pending);
    int n = 0;
    for (const char *name : {"plain", "dl_pdcp", "multi", "errind", "echo", "dl_mbs_long"}) {
        const std::string bytes = norvex_test::read_file(dir + "/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        GtpuRxPacket *p = gtp_u_rx_packet_new(0, (int)bytes.size(), 4);
        memcpy(p->pb.data, bytes.data(), bytes.size());
        p->pb.len = (int)bytes.size();
        p->addr_len = sizeof(struct sockaddr_in);
        const auto from = loopback4(2152);
        memcpy(p->addr, &from, sizeof(struct sockaddr_in));
        n += gtp_u_rx_split(&rx, &p->pb, nullptr);
    }
    EXPECT_EQ(n, 8); // "multi" holds three packets
}

} // namespace
