// User-plane tunnel callbacks against a real GTP-U instance on the loopback:
// G-PDUs of an E-RAB and of a PDU session reach the UE through a base
// station bearer and a UE bearer joined by a test MAC; forwarding copies and
// End Markers reach a target socket with the forwarding TEID and TOS; the
// target's forwarded receive paths; PDCP iteration copies with their PDCP
// numbers. GTP-U headers are written and read here from TS 29.281 and
// TS 38.415 directly.
#include "../../l2/rb/rb_harness.h"
#include "../../network/gtpu_test_util.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"
#include "network/network.h"

#include <poll.h>

using namespace gtpu_test;
using rb_test::Bytes;

namespace
{

// A G-PDU: 8-byte header (version 1, PT 1), optionally with sequence /
// N-PDU / next-extension octets, a PDCP PDU Number extension (0xC0) and a
// PDU Session Container (0x85, DL PDU SESSION INFORMATION with QFI and RQI).
Bytes
gpdu(uint32_t teid, const Bytes &payload, int pdcp_sn = -1, int qfi = -1, bool rqi = false,
     uint8_t msg_type = 0xff)
{
    Bytes b = {0x30, msg_type, 0, 0, (uint8_t)(teid >> 24), (uint8_t)(teid >> 16),
               (uint8_t)(teid >> 8), (uint8_t)teid};
    const bool has_ext = pdcp_sn >= 0 || qfi >= 0;
    if (has_ext) {
        b[0] |= 0x04; // E
        b.insert(b.end(), {0, 0, 0, 0});
        size_t nt = b.size() - 1;
        if (pdcp_sn >= 0) {
            b[nt] = 0xc0;
            b.insert(b.end(), {1, (uint8_t)(pdcp_sn >> 8), (uint8_t)pdcp_sn, 0});
            nt = b.size() - 1;
        }
        if (qfi >= 0) {
            b[nt] = 0x85;
            b.insert(b.end(), {1, 0x00, (uint8_t)((rqi ? 0x40 : 0) | (qfi & 0x3f)), 0});
        }
    }
    b.insert(b.end(), payload.begin(), payload.end());
    const size_t len = b.size() - 8;
    b[2] = (uint8_t)(len >> 8);
    b[3] = (uint8_t)len;
    return b;
}

// What a received datagram says.
struct Parsed {
    uint8_t msg_type = 0;
    uint32_t teid = 0;
    int pdcp_sn = -1;
    int qfi = -1;
    bool rqi = false;
    Bytes payload;
};

bool
parse(const Bytes &d, Parsed *out)
{
    if (d.size() < 8 || (d[0] >> 5) != 1)
        return false;
    out->msg_type = d[1];
    out->teid = (uint32_t)d[4] << 24 | (uint32_t)d[5] << 16 | (uint32_t)d[6] << 8 | d[7];
    const size_t end = 8 + ((size_t)d[2] << 8 | d[3]);
    if (end > d.size())
        return false;
    size_t off = 8;
    if (d[0] & 0x07) {
        if (d.size() < 12)
            return false;
        uint8_t nt = d[11];
        off = 12;
        while (nt) {
            if (off >= end)
                return false;
            const size_t l = 4u * d[off];
            if (l == 0 || off + l > end)
                return false;
            if (nt == 0xc0)
                out->pdcp_sn = d[off + 1] << 8 | d[off + 2];
            if (nt == 0x85) {
                out->qfi = d[off + 2] & 0x3f;
                out->rqi = (d[off + 2] & 0x40) != 0;
            }
            nt = d[off + l - 1];
            off += l;
        }
    }
    out->payload.assign(d.begin() + (long)off, d.begin() + (long)end);
    return true;
}

struct TunnelFixture : ::testing::Test {
    Instance inst{loopback4(0), false};
    Peer core{AF_INET, true};  // the S-GW / UPF side
    Peer target{AF_INET, true}; // a handover target's forwarding tunnel
    rb_test::Pair pair{MAC_RAT_LTE};
    rb_test::Upper up_enb, up_ue;
    EnbNetwork net{};
    EnbCtx *enb = nullptr;
    LteUeCtx *ue = nullptr;
    Rb *drb_enb = nullptr, *drb_ue = nullptr;

    void SetUp() override
    {
        ASSERT_NE(inst.s, nullptr);
        net.gtp = inst.s;
        GtpuTx cfg = {};
        cfg.inst = inst.s;
        gtp_u_tx_init(&net.gtp_tx, &cfg); // no thread: the flush sends at once
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        ue = static_cast<LteUeCtx *>(calloc(1, sizeof(LteUeCtx)));
        ASSERT_TRUE(enb && ue);
        enb->net = &net;
        ue->c.enb = enb;
        ue->c.type = UE_TYPE_LTE;
        RbParams pe = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_enb, RLC_AM);
        RbParams pu = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &up_ue, RLC_AM);
        drb_enb = rb_alloc(&pair.enb, &pe);
        drb_ue = rb_alloc(&pair.ue, &pu);
        ASSERT_TRUE(drb_enb && drb_ue);
    }
    void TearDown() override
    {
        gtp_u_tx_end(&net.gtp_tx, 0);
        free(ue);
        free(enb);
    }

    // Reads datagrams arriving at the instance until @p n were handled by
    // the receive dispatch (or 3 s passed).
    int receive(int n)
    {
        int done = 0;
        while (done < n) {
            struct pollfd p = {inst.s->fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                break;
            GtpuRxPacket *rp = gtp_u_rx_packet_new(0, 65536, 4);
            socklen_t alen = sizeof(rp->addr);
            const ssize_t k = recvfrom(inst.s->fd, rp->pb.data, 65536, 0,
                                       (struct sockaddr *)rp->addr, &alen);
            if (k < 0) {
                tvk_free(rp);
                break;
            }
            rp->pb.len = (int)k;
            rp->addr_len = (int)alen;
            if (!gtp_u_recv_packet(inst.s, &rp->pb))
                tvk_free(rp);
            done++;
        }
        gtp_u_tx_flush(&net.gtp_tx); // what the callbacks queued
        return done;
    }

    void send(const Bytes &d)
    {
        core.send_to(inst.bound(), d);
    }

    GtpEndpoint target_ep(uint32_t teid)
    {
        GtpEndpoint ep = {};
        memcpy(&ep.addr, &target.addr, sizeof(ep.addr));
        ep.addr_len = target.addr_len();
        ep.teid = teid;
        return ep;
    }
};

Bytes
payload(int id, int len)
{
    return rb_test::pattern(id, len);
}

TEST_F(TunnelFixture, ErabDownlinkReachesTheUeBearer)
{
    Erab e = {};
    e.owner = &ue->c;
    e.drb = drb_enb;
    GtpuTunnel *t = gtp_u_tunnel_new(inst.s, &e, erab_dl_rx, erab_dl_end_marker,
                                     GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_NE(t, nullptr);
    const std::vector<Bytes> sent = {payload(1, 60), payload(2, 1400), payload(3, 1)};
    for (const Bytes &s : sent)
        send(gpdu(t->teid, s));
    send(gpdu(t->teid, payload(9, 20), -1, -1, false, 0xfe)); // End Marker, no forwarding
    ASSERT_EQ(receive(4), 4);
    pair.run(50);
    EXPECT_EQ(up_ue.sdus, sent);
    // Nothing went to a target.
    EXPECT_TRUE(target.recv(nullptr, 100).empty());
    gtp_u_tunnel_free(inst.s, t);
}

TEST_F(TunnelFixture, ErabForwardingCopiesThenRelaysTheEndMarker)
{
    Erab e = {};
    e.owner = &ue->c;
    e.drb = drb_enb;
    e.fw_active = 1;
    e.tos = 46 * 4;
    e.fw_dl_ep = target_ep(0x0badcafe);
    GtpuTunnel *t = gtp_u_tunnel_new(inst.s, &e, erab_dl_rx, erab_dl_end_marker,
                                     GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_NE(t, nullptr);
    const Bytes a = payload(5, 100), b = payload(6, 300);
    send(gpdu(t->teid, a));
    send(gpdu(t->teid, b));
    send(gpdu(t->teid, {}, -1, -1, false, 0xfe));
    ASSERT_EQ(receive(3), 3);

    std::vector<int> tos;
    auto got = target.recv_n(3, &tos);
    ASSERT_EQ(got.size(), 3u);
    const Bytes *want[2] = {&a, &b};
    for (int i = 0; i < 3; i++) {
        Parsed p;
        ASSERT_TRUE(parse(got[(size_t)i], &p));
        EXPECT_EQ(p.teid, 0x0badcafeu);
        EXPECT_EQ(p.pdcp_sn, -1);
        EXPECT_EQ(tos[(size_t)i], 46 * 4);
        if (i < 2) {
            EXPECT_EQ(p.msg_type, 0xff);
            EXPECT_EQ(p.payload, *want[i]);
        } else {
            EXPECT_EQ(p.msg_type, 0xfe); // after the data
            EXPECT_TRUE(p.payload.empty());
        }
    }
    // The source still delivers to its own bearer.
    pair.run(50);
    EXPECT_EQ(up_ue.sdus, (std::vector<Bytes>{a, b}));
    gtp_u_tunnel_free(inst.s, t);
}

struct Session {
    PduSession s{};
    QosFlow f5{}, f9{};
    Session(UECommon *ue, Rb *drb)
    {
        s.ue = ue;
        s.type = CN_BEARER_AMF;
        init_list_head(&s.flow_list);
        f5.qfi = 5;
        f9.qfi = 9;
        for (QosFlow *f : {&f5, &f9}) {
            f->drb = drb;
            f->sdap_dl_header = 1;
            f->tos = -1;
            s.flows[f->qfi] = f;
        }
        f9.reflective_qos = 1;
        s.first_qfi = 5;
    }
};

TEST_F(TunnelFixture, PduSessionSdapByteByFlowAndRqi)
{
    Session ss(&ue->c, drb_enb);
    GtpuTunnel *t = gtp_u_tunnel_new(inst.s, &ss.s, lte_enb_send_nr, pdu_session_dl_end_marker,
                                     GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_NE(t, nullptr);
    struct Case {
        int qfi;
        bool rqi;
        uint8_t sdap;
    } cases[] = {
            {9, true, 9 | 0x40}, // reflective flow, packet with RQI
            {9, false, 9},       // without RQI: the bare QFI
            {-1, false, 5},      // no container: the default flow
            {0, true, 5},        // QFI 0: the default flow, no RQI
            {17, true, 5},       // no such flow: the default flow, no RQI
    };
    std::vector<Bytes> want;
    int i = 0;
    for (const Case &c : cases) {
        const Bytes pl = payload(40 + i++, 50);
        send(gpdu(t->teid, pl, -1, c.qfi, c.rqi));
        Bytes w = {c.sdap};
        w.insert(w.end(), pl.begin(), pl.end());
        want.push_back(w);
    }
    ASSERT_EQ(receive(5), 5);
    pair.run(50);
    EXPECT_EQ(up_ue.sdus, want);

    // Without an SDAP header on the DRB the payload goes as it is.
    ss.f5.sdap_dl_header = 0;
    const Bytes bare = payload(77, 30);
    send(gpdu(t->teid, bare));
    ASSERT_EQ(receive(1), 1);
    pair.run(20);
    ASSERT_EQ(up_ue.sdus.size(), 6u);
    EXPECT_EQ(up_ue.sdus.back(), bare);
    gtp_u_tunnel_free(inst.s, t);
}

TEST_F(TunnelFixture, PduSessionFlowForwardingUsesItsOwnOrTheSessionEndpoint)
{
    Session ss(&ue->c, drb_enb);
    ss.s.fw_ep = target_ep(0x1111);
    ss.f5.fw_dl = 1;            // through the session's endpoint
    ss.f9.fw_own = 1;           // through its own
    ss.f9.fw_ep = target_ep(0x2222);
    ss.f9.tos = 0x28;
    GtpuTunnel *t = gtp_u_tunnel_new(inst.s, &ss.s, lte_enb_send_nr, pdu_session_dl_end_marker,
                                     GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_NE(t, nullptr);
    const Bytes a = payload(1, 40), b = payload(2, 41);
    send(gpdu(t->teid, a, -1, 9, true));
    send(gpdu(t->teid, b));
    send(gpdu(t->teid, {}, -1, 9, false, 0xfe));
    ASSERT_EQ(receive(3), 3);
    std::vector<int> tos;
    auto got = target.recv_n(3, &tos);
    ASSERT_EQ(got.size(), 3u);
    Parsed p[3];
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(parse(got[(size_t)i], &p[i]));
    EXPECT_EQ(p[0].teid, 0x2222u);
    EXPECT_EQ(p[0].payload, a); // the copy has no SDAP byte
    EXPECT_EQ(p[0].qfi, 9);     // and keeps the received container
    EXPECT_TRUE(p[0].rqi);
    EXPECT_EQ(tos[0], 0x28);
    EXPECT_EQ(p[1].teid, 0x1111u);
    EXPECT_EQ(p[1].payload, b);
    EXPECT_EQ(p[2].msg_type, 0xfe);
    EXPECT_EQ(p[2].teid, 0x2222u);
    gtp_u_tunnel_free(inst.s, t);
}

TEST_F(TunnelFixture, TargetForwardedDownlinkKeepsOrDropsPdcpNumbers)
{
    Erab e = {};
    e.owner = &ue->c;
    e.drb = drb_enb;
    GtpuTunnel *t = gtp_u_tunnel_new(inst.s, &e, erab_dl_fw_rx, nullptr, GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_NE(t, nullptr);
    const Bytes a = payload(1, 70), b = payload(2, 80), c = payload(3, 90);
    send(gpdu(t->teid, c));    // no number: the entity numbers it (0)
    send(gpdu(t->teid, a, 1)); // numbered by the source
    send(gpdu(t->teid, b, 2));
    ASSERT_EQ(receive(3), 3);
    ue->ho_fw_sn_discard = 1;
    send(gpdu(t->teid, payload(4, 10), 3)); // numbered: dropped now
    ASSERT_EQ(receive(1), 1);
    pair.run(50);
    EXPECT_EQ(up_ue.sdus, (std::vector<Bytes>{c, a, b}));
    gtp_u_tunnel_free(inst.s, t);
}

TEST_F(TunnelFixture, TargetForwardedUplinkNeedsAPdcpNumber)
{
    Erab e = {};
    e.owner = &ue->c;
    e.drb = drb_enb;
    Session ss(&ue->c, drb_enb);
    GtpuTunnel *te = gtp_u_tunnel_new(inst.s, &e, erab_ul_fw_rx, nullptr, GTP_U_PAYLOAD_IP, 0, 0);
    GtpuTunnel *ts = gtp_u_tunnel_new(inst.s, &ss.s, pdu_session_ul_fw_rx, nullptr,
                                      GTP_U_PAYLOAD_IP, 0, 0);
    ASSERT_TRUE(te && ts);
    const Bytes a = payload(1, 33), b = payload(2, 34);
    send(gpdu(te->teid, payload(7, 10))); // no PDCP number: dropped
    send(gpdu(ts->teid, payload(8, 10))); // no PDCP number: dropped
    send(gpdu(te->teid, a, 0));
    send(gpdu(ts->teid, b, 1, 9)); // any container selects the flow
    ASSERT_EQ(receive(4), 4);
    // The forwarded SDUs wait in the receive side with their numbers. The
    // iteration frees its context (a tvk_malloc block) after the end call.
    using Held = std::vector<std::pair<int64_t, Bytes>>;
    struct Ctx {
        Held *out;
        static void each(void *o, PacketBuf *p, int64_t sn, int, int)
        {
            static_cast<Ctx *>(o)->out->emplace_back(sn, Bytes(p->data, p->data + p->len));
        }
    };
    Held held;
    auto *ctx = static_cast<Ctx *>(tvk_malloc(sizeof(Ctx)));
    ctx->out = &held;
    pdcp_foreach_rx_packet(drb_enb->pdcp.entity->entity, Ctx::each, nullptr, ctx);
    EXPECT_EQ(held, (Held{{0, a}, {1, b}}));
    gtp_u_tunnel_free(inst.s, te);
    gtp_u_tunnel_free(inst.s, ts);
}

TEST_F(TunnelFixture, PdcpIterationCopiesCarryPdcpNumbersAndRqi)
{
    const std::vector<Bytes> queued = {payload(1, 200), payload(2, 300), payload(3, 400)};
    for (const Bytes &q : queued)
        ASSERT_EQ(rb_send_sdu(drb_enb, rb_test::packet(q), false, 0), 1);
    // Sent once towards the UE, not yet acknowledged: numbered 0, 1, 2.
    pair.pump_once(&pair.enb, &pair.ue);
    auto *ctx = static_cast<ForwardCtx *>(tvk_malloc(sizeof(ForwardCtx)));
    const GtpEndpoint ep = target_ep(0x5150);
    GtpuContainerInfo cont = no_cont();
    cont.type = GTP_U_CONT_DL;
    cont.qfi = 7;
    cont.flags = GTP_U_CONT_RQI;
    forward_ctx_init(ctx, &net, &ep, 0x20, GTP_U_PAYLOAD_IP, &cont);
    // The entity frees the context after the end callback.
    pdcp_foreach_tx_packet(drb_enb->pdcp.entity->entity, forward_copy_packet, forward_flush, ctx,
                           1);
    std::vector<int> tos;
    auto got = target.recv_n(3, &tos);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) {
        Parsed p;
        ASSERT_TRUE(parse(got[(size_t)i], &p));
        EXPECT_EQ(p.msg_type, 0xff);
        EXPECT_EQ(p.teid, 0x5150u);
        EXPECT_EQ(p.pdcp_sn, i);
        EXPECT_EQ(p.payload, queued[(size_t)i]);
        EXPECT_EQ(tos[(size_t)i], 0x20);
        // The RQI bit is the packet's (none here), not the context's.
        EXPECT_EQ(p.qfi, 7);
        EXPECT_FALSE(p.rqi);
    }
    // tshark's gtp dissector reads the same TEID, PDCP numbers and QFI.
    if (run("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not available";
    const std::string path = testing::TempDir() + "fw_" + std::to_string(getpid()) + ".pcap";
    write_pcap(path, got);
    const std::string out = run("tshark -r " + path +
                                " -d udp.port==2152,gtp -T fields -E separator='|' -e gtp.teid"
                                " -e gtp.ext_hdr.pdcp_sn -e gtp.ext_hdr.pdu_ses_con.qos_flow_id"
                                " -e _ws.malformed 2>/dev/null");
    unlink(path.c_str());
    EXPECT_EQ(out, "0x00005150|0|7|\n0x00005150|1|7|\n0x00005150|2|7|\n");
}

TEST_F(TunnelFixture, UplinkSdusReachTheCoreWithTeidAndTos)
{
    Erab e = {};
    e.owner = &ue->c;
    e.tos = 10 * 4; // DSCP 10
    e.payload_kind = GTP_U_PAYLOAD_IP;
    memcpy(&e.s1u_peer.addr, &core.addr, sizeof(core.addr));
    e.s1u_peer.addr_len = core.addr_len();
    e.s1u_peer.teid = 0x01020304;
    rb_test::Upper unused;
    RbParams pe = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 4, 5, &unused, RLC_AM);
    pe.deliver = drb_ul_deliver_cb;
    pe.deliver_opaque = &e;
    RbParams pu = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 4, 5, &up_ue, RLC_AM);
    e.drb = rb_alloc(&pair.enb, &pe);
    Rb *ue_drb = rb_alloc(&pair.ue, &pu);
    ASSERT_TRUE(e.drb && ue_drb);
    const std::vector<Bytes> sent = {payload(1, 84), payload(2, 1300)};
    for (const Bytes &b : sent)
        ASSERT_EQ(rb_send_sdu(ue_drb, rb_test::packet(b), false, 0), 1);
    pair.run(30);
    gtp_u_tx_flush(&net.gtp_tx);
    std::vector<int> tos;
    auto got = core.recv_n(2, &tos);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); i++) {
        Parsed p;
        ASSERT_TRUE(parse(got[i], &p));
        EXPECT_EQ(p.msg_type, 0xff);
        EXPECT_EQ(p.teid, 0x01020304u);
        EXPECT_EQ(p.payload, sent[i]);
        EXPECT_EQ(tos[i], 40);
    }
}

} // namespace
