// Compressor behaviour: classification, contexts, packet choice, feedback.
#include "rohc_test_util.h"

#include "librohc/rohc.h"

#include <gtest/gtest.h>

using namespace rohc_test;

namespace
{

/// FEEDBACK-2 data for a small CID, with an optional CRC option, wrapped.
Bytes
feedback2(int cid, int acktype, int mode, bool crc_opt, bool bad_crc = false)
{
    uint8_t d[8];
    int n = 0;
    if (cid)
        d[n++] = (uint8_t)(0xE0 | cid);
    d[n++] = (uint8_t)(acktype << 6 | mode << 4);
    d[n++] = 0x00;
    if (crc_opt) {
        d[n++] = 0x11;
        d[n++] = 0;
        d[n - 1] = (uint8_t)(rohc_crc8_ir(d, n, n - 1) ^ (bad_crc ? 1 : 0));
    }
    Bytes f(1 + n);
    f[0] = (uint8_t)(0xF0 | n);
    memcpy(f.data() + 1, d, (size_t)n);
    return f;
}

TEST(RohcComp, RefusesBadCidSettings)
{
    RohcCompConfig cc = Pair::default_config();
    cc.max_cid = 20;
    EXPECT_EQ(rohc_comp_new(&cc), nullptr);
    cc.max_cid = 0;
    EXPECT_EQ(rohc_comp_new(&cc), nullptr);
    cc.max_cid = 16384;
    cc.large_cid = 1;
    EXPECT_EQ(rohc_comp_new(&cc), nullptr);
    cc.max_cid = 16383;
    RohcComp *c = rohc_comp_new(&cc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nof_buckets, 32768u);
    rohc_comp_free(c);
    cc.max_cid = 15;
    cc.large_cid = 0;
    c = rohc_comp_new(&cc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nof_buckets, 32u);
    rohc_comp_free(c);

    RohcDecompConfig dc = {};
    dc.max_cid = 20;
    EXPECT_EQ(rohc_decomp_new(&dc), nullptr);
}

TEST(RohcComp, OutputSmallerThanInputFails)
{
    Pair p;
    PktSpec s;
    s.payload.assign(20, 1);
    Bytes pkt = build(s);
    Bytes out(pkt.size() - 1);
    int prof = -1;
    EXPECT_EQ(
            rohc_compress(p.comp, out.data(), (int)out.size(), pkt.data(), (int)pkt.size(), &prof),
            -1);
    EXPECT_EQ(prof, 0);
}

struct UncompCase {
    const char *name;
    void (*mangle)(Bytes &);
};

class RohcUncompressed : public ::testing::TestWithParam<UncompCase>
{
};

TEST_P(RohcUncompressed, GoesOutAsProfileZero)
{
    Pair p;
    PktSpec s;
    s.kind = KIND_UDP;
    for (int i = 0; i < 4; i++) {
        s.payload.assign(10 + i, (uint8_t)i);
        s.ip_id = (uint16_t)(100 + i);
        Bytes pkt = build(s);
        GetParam().mangle(pkt);
        Bytes c = p.compress(pkt);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(p.last_profile, 0);
        if (i == 0) {
            EXPECT_EQ(c[0], 0xFC); // IR
            EXPECT_EQ(c.size(), pkt.size() + 3);
        } else if ((pkt[0] >> 4) == 4 || (pkt[0] >> 4) == 6) {
            EXPECT_EQ(c, pkt); // Normal packet, CID 0
        }
        int rc;
        EXPECT_EQ(p.decompress(c, &rc), pkt);
        EXPECT_EQ(rc, (int)pkt.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
        Packets, RohcUncompressed,
        ::testing::Values(UncompCase{"fragment",
                                     [](Bytes &b) {
                                         b[6] |= 0x20; // MF
                                         b[10] = b[11] = 0;
                                         put16(b, 10, ip_csum(b.data(), 20));
                                     }},
                          UncompCase{"options",
                                     [](Bytes &b) {
                                         b[0] = 0x46;
                                         b[10] = b[11] = 0;
                                         put16(b, 10, ip_csum(b.data(), 20));
                                     }},
                          UncompCase{"bad_checksum", [](Bytes &b) { b[10] ^= 0x55; }},
                          UncompCase{"reserved_flag",
                                     [](Bytes &b) {
                                         b[6] |= 0x80;
                                         b[10] = b[11] = 0;
                                         put16(b, 10, ip_csum(b.data(), 20));
                                     }},
                          UncompCase{"not_ip", [](Bytes &b) { b[0] = 0x20; }}),
        [](const ::testing::TestParamInfo<UncompCase> &i) { return std::string(i.param.name); });

TEST(RohcComp, LruRecyclingSparesUncompressedContext)
{
    Pair p;
    std::mt19937 rng(5);
    // The uncompressed context is the oldest.
    PktSpec frag;
    frag.payload.assign(8, 0);
    Bytes fp = build(frag);
    fp[6] |= 0x20;
    fp[10] = fp[11] = 0;
    put16(fp, 10, ip_csum(fp.data(), 20));
    ASSERT_FALSE(p.compress(fp).empty());
    EXPECT_EQ(p.comp->ctx[0].profile, 0);
    std::vector<Flow> flows;
    for (int i = 0; i < 15; i++) {
        flows.push_back(make_flow(KIND_UDP, false, i + 1, rng));
        Bytes c = p.compress(flows.back().next(rng));
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c[0], 0xE0 | (i + 1));
        p.decompress(c);
    }
    // Every context is used: the next flow takes the second oldest, CID 1.
    Flow f17 = make_flow(KIND_UDP, false, 40, rng);
    Bytes pkt = f17.next(rng);
    Bytes c = p.compress(pkt);
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], 0xE1);
    EXPECT_EQ(c[1], 0xFD);
    EXPECT_EQ(p.decompress(c), pkt);
    EXPECT_EQ(p.comp->ctx[0].profile, 0);
    EXPECT_TRUE(p.comp->ctx[0].inited);
    // The flow that lost its CID starts again with an IR on the next free-most-stale CID.
    Bytes again = flows[0].next(rng);
    c = p.compress(again);
    EXPECT_EQ(c[0], 0xE2);
    EXPECT_EQ(c[1], 0xFD);
    EXPECT_EQ(p.decompress(c), again);
}

TEST(RohcComp, URefreshEveryIrPeriod)
{
    RohcCompConfig cc = Pair::default_config();
    cc.ir_period = 25;
    Pair p(cc);
    std::mt19937 rng(9);
    Flow f = make_flow(KIND_UDP, false, 0, rng);
    f.vary = false;
    for (int i = 1; i <= 60; i++) {
        Bytes pkt = f.next(rng);
        Bytes c = p.compress(pkt);
        bool ir = c[0] == 0xFD;
        EXPECT_EQ(ir, i == 1 || i == 26 || i == 51) << "packet " << i;
        EXPECT_EQ(p.decompress(c), pkt);
    }
}

TEST(RohcComp, RtpStrideThenUo0)
{
    Pair p;
    std::mt19937 rng(11);
    Flow f = make_flow(KIND_RTP, false, 0, rng);
    f.vary = false;
    f.s.udp_csum = 0;
    for (int i = 0; i < 10; i++) {
        Bytes pkt = f.next(rng);
        Bytes c = p.compress(pkt);
        EXPECT_EQ(p.decompress(c), pkt) << i;
        size_t payload = pkt.size() - 40;
        if (i == 1) {
            EXPECT_EQ(c[0] & 0xE0, 0xC0); // UOR-2-TS
            EXPECT_EQ(p.comp->ctx[0].ts_stride, 160u);
            EXPECT_EQ(p.dec->ctx[0].ts_stride, 160u);
        } else if (i >= 2) {
            EXPECT_EQ(c.size(), payload + 1) << i; // UO-0, CID 0, no checksum
            EXPECT_EQ(c[0] & 0x80, 0);
        }
    }
    // A marker bit needs UOR-2; the next packet is UO-0 again.
    f.s.rtp_b1 |= 0x80;
    Bytes pkt = f.next(rng);
    Bytes c = p.compress(pkt);
    EXPECT_EQ(c[0] & 0xE0, 0xC0);
    EXPECT_EQ(p.decompress(c), pkt);
    pkt = f.next(rng);
    c = p.compress(pkt);
    EXPECT_EQ(c[0] & 0x80, 0);
    EXPECT_EQ(p.decompress(c), pkt);
}

TEST(RohcComp, RtpConstantTimestampNeedsNoStride)
{
    // A TS that does not move would give a stride of 0: never announced.
    Pair p;
    std::mt19937 rng(12);
    Flow f = make_flow(KIND_RTP, true, 0, rng);
    f.vary = false;
    f.ts_step = 0;
    for (int i = 0; i < 20; i++) {
        Bytes pkt = f.next(rng);
        EXPECT_EQ(p.decompress(p.compress(pkt)), pkt) << i;
    }
    EXPECT_EQ(p.comp->ctx[0].ts_stride, 1u);
}

TEST(RohcComp, RtpPaddingBitReturnsToZero)
{
    Pair p;
    std::mt19937 rng(13);
    Flow f = make_flow(KIND_RTP, false, 0, rng);
    f.vary = false;
    for (int i = 0; i < 12; i++) {
        if (i == 4)
            f.s.rtp_b0 |= 0x20; // P set
        if (i == 7)
            f.s.rtp_b0 &= ~0x20; // and cleared again
        if (i == 9)
            f.s.rtp_b0 |= 0x10; // X
        Bytes pkt = f.next(rng);
        int rc;
        EXPECT_EQ(p.decompress(p.compress(pkt), &rc), pkt) << i;
        EXPECT_GT(rc, 0);
    }
}

TEST(RohcComp, SnJumpSendsIrDyn)
{
    Pair p;
    std::mt19937 rng(14);
    Flow f = make_flow(KIND_RTP, false, 0, rng);
    f.vary = false;
    for (int i = 0; i < 4; i++)
        p.decompress(p.compress(f.next(rng)));
    f.s.rtp_sn = (uint16_t)(f.s.rtp_sn + 20000);
    Bytes pkt = f.next(rng);
    Bytes c = p.compress(pkt);
    EXPECT_EQ(c[0], 0xF8);
    EXPECT_EQ(p.decompress(c), pkt);
    EXPECT_EQ(p.comp->ctx[0].state, ROHC_STATE_SO);
    pkt = f.next(rng);
    c = p.compress(pkt);
    EXPECT_EQ(c[0] & 0x80, 0);
    EXPECT_EQ(p.decompress(c), pkt);
}

TEST(RohcComp, UdpChecksumZeroToNonZeroForcesIrDyn)
{
    for (Kind k : {KIND_UDP, KIND_RTP}) {
        Pair p;
        std::mt19937 rng(15);
        Flow f = make_flow(k, false, 0, rng);
        f.vary = false;
        f.s.udp_csum = 0;
        for (int i = 0; i < 4; i++)
            p.decompress(p.compress(f.next(rng)));
        f.s.udp_csum = 0xBEEF;
        for (int i = 0; i < 3; i++) {
            Bytes pkt = f.next(rng);
            Bytes c = p.compress(pkt);
            if (i == 0) {
                EXPECT_EQ(c[0], 0xF8);
            }
            EXPECT_EQ(p.decompress(c), pkt) << i;
        }
        f.s.udp_csum = 0;
        for (int i = 0; i < 3; i++) {
            Bytes pkt = f.next(rng);
            Bytes c = p.compress(pkt);
            if (i == 0) {
                EXPECT_EQ(c[0], 0xF8);
            }
            EXPECT_EQ(p.decompress(c), pkt) << i;
        }
    }
}

TEST(RohcComp, FailedCompressionKeepsState)
{
    RohcCompConfig cc = Pair::default_config();
    cc.ir_period = 5;
    Pair p(cc);
    std::mt19937 rng(16);
    Flow f = make_flow(KIND_UDP, true, 0, rng);
    f.vary = false;
    // An IPv6 IR is longer than the packet: with no more room than the
    // packet it fails, and the context must not move on to compressed
    // packets the peer could not decode.
    Bytes pkt = f.next(rng);
    EXPECT_TRUE(p.compress(pkt, 0).empty());
    EXPECT_EQ(p.comp->ctx[0].state, ROHC_STATE_IR);
    EXPECT_EQ(p.comp->ctx[0].has_previous, 0);
    pkt = f.next(rng);
    Bytes c = p.compress(pkt);
    EXPECT_EQ(c[0], 0xFD);
    EXPECT_EQ(p.decompress(c), pkt);
    // The same for a refresh IR: the SN reference stays that of the last
    // packet sent.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p.decompress(p.compress(f.next(rng))).empty(), false);
    uint16_t sn = p.comp->ctx[0].sn;
    pkt = f.next(rng);
    EXPECT_TRUE(p.compress(pkt, 0).empty());
    EXPECT_EQ(p.comp->ctx[0].state, ROHC_STATE_IR);
    EXPECT_EQ(p.comp->ctx[0].sn, sn);
    for (int i = 0; i < 8; i++) {
        pkt = f.next(rng);
        int rc;
        EXPECT_EQ(p.decompress(p.compress(pkt), &rc), pkt) << i;
    }
}

TEST(RohcComp, Ipv4Options)
{
    RohcCompConfig cc = Pair::default_config();
    cc.force_ipv4_zero_udp_checksum = 1;
    cc.rohc_ip_id_from_sn = 1;
    Pair p(cc);
    std::mt19937 rng(17);
    for (Kind k : {KIND_RTP, KIND_UDP, KIND_IP}) {
        Flow f = make_flow(k, false, (int)k, rng);
        f.random_ip_id = true;
        f.vary = false;
        for (int i = 0; i < 30; i++) {
            Bytes pkt = f.next(rng);
            Bytes c = p.compress(pkt);
            Bytes expect = pkt;
            int ctx_cid = (int)k;
            uint16_t sn = p.comp->ctx[ctx_cid].sn;
            put16(expect, 4, sn);
            expect[10] = expect[11] = 0;
            put16(expect, 10, ip_csum(expect.data(), 20));
            if (k != KIND_IP)
                put16(expect, 26, 0);
            EXPECT_EQ(p.decompress(c), expect) << i;
            if (i > 2 && k != KIND_IP) {
                // UO-0: the IP-ID follows the SN, no checksum is carried.
                size_t hdr = k == KIND_RTP ? 40 : 28;
                EXPECT_EQ(c.size(), pkt.size() - hdr + 1 + (k ? 1 : 0)) << i;
            }
        }
    }
}

TEST(RohcComp, FeedbackModesAndStates)
{
    Pair p;
    std::mt19937 rng(18);
    Flow f = make_flow(KIND_UDP, true, 0, rng);
    f.vary = false;
    for (int i = 0; i < 3; i++)
        p.decompress(p.compress(f.next(rng)));
    RohcCompCtx &c = p.comp->ctx[0];
    ASSERT_EQ(c.state, ROHC_STATE_SO);

    // Without a CRC option the mode stays U, and in U nothing else happens.
    Bytes fb = feedback2(0, 2, ROHC_MODE_O, false);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.mode, ROHC_MODE_U);
    EXPECT_EQ(c.state, ROHC_STATE_SO);
    // A wrong CRC is ignored.
    fb = feedback2(0, 2, ROHC_MODE_O, true, true);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.mode, ROHC_MODE_U);
    // FEEDBACK-1, a reserved ACK type and a CID without context are ignored.
    Bytes f1 = {0xF1, 0x05};
    rohc_comp_feedback(p.comp, f1.data(), (int)f1.size());
    fb = feedback2(0, 3, ROHC_MODE_O, true);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    fb = feedback2(7, 2, ROHC_MODE_O, true);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.mode, ROHC_MODE_U);
    EXPECT_EQ(c.state, ROHC_STATE_SO);
    // A feedback packet longer than the buffer ends the processing.
    fb = feedback2(0, 2, ROHC_MODE_O, true);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size() - 1);
    EXPECT_EQ(c.mode, ROHC_MODE_U);

    // STATIC-NACK with a valid CRC option in mode O: the next packet is an IR.
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.mode, ROHC_MODE_O);
    EXPECT_EQ(c.state, ROHC_STATE_IR);
    Bytes pkt = f.next(rng);
    Bytes out = p.compress(pkt);
    EXPECT_EQ(out[0], 0xFD);
    EXPECT_EQ(p.decompress(out), pkt);
    // NACK: an IR-DYN, then compressed again.
    fb = feedback2(0, 1, ROHC_MODE_O, false);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.state, ROHC_STATE_FO);
    pkt = f.next(rng);
    out = p.compress(pkt);
    EXPECT_EQ(out[0], 0xF8);
    EXPECT_EQ(p.decompress(out), pkt);
    EXPECT_EQ(c.state, ROHC_STATE_SO);

    // Mode R: states move only with ACKs.
    fb = feedback2(0, 2, ROHC_MODE_R, true);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.mode, ROHC_MODE_R);
    for (int expect_type : {0xFD, 0xFD}) {
        pkt = f.next(rng);
        out = p.compress(pkt);
        EXPECT_EQ(out[0], expect_type);
        EXPECT_EQ(p.decompress(out), pkt);
    }
    fb = feedback2(0, 0, ROHC_MODE_R, false);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.state, ROHC_STATE_FO);
    pkt = f.next(rng);
    out = p.compress(pkt);
    EXPECT_EQ(out[0], 0xF8);
    EXPECT_EQ(p.decompress(out), pkt);
    rohc_comp_feedback(p.comp, fb.data(), (int)fb.size());
    EXPECT_EQ(c.state, ROHC_STATE_SO);
    pkt = f.next(rng);
    out = p.compress(pkt);
    EXPECT_EQ(out[0] & 0x80, 0);
    EXPECT_EQ(p.decompress(out), pkt);
}

TEST(RohcComp, HeaderOnlyPacketsSurvive)
{
    // Empty UDP datagrams and IP packets without payload: their IR and
    // IR-DYN carry no payload but still stand for a packet.
    for (Kind k : {KIND_RTP, KIND_UDP, KIND_IP})
        for (bool v6 : {false, true}) {
            Pair p;
            PktSpec s;
            s.kind = k;
            s.ipv6 = v6;
            s.proto = 6;
            if (k == KIND_RTP)
                s.payload = {0};
            for (int i = 0; i < 6; i++) {
                if (i == 3)
                    s.rtp_sn = (uint16_t)(s.rtp_sn + 30000); // IR-DYN for RTP
                Bytes pkt = build(s);
                int rc;
                EXPECT_EQ(p.decompress(p.compress(pkt), &rc), pkt) << k << v6 << i;
                EXPECT_EQ(rc, (int)pkt.size());
                s.rtp_sn++;
                s.ip_id++;
                s.ts += 160;
            }
        }
}

TEST(RohcComp, ResetForgetsFlows)
{
    Pair p;
    std::mt19937 rng(19);
    Flow f = make_flow(KIND_IP, false, 0, rng);
    for (int i = 0; i < 3; i++)
        p.decompress(p.compress(f.next(rng)));
    rohc_comp_reset(p.comp);
    rohc_decomp_reset(p.dec);
    EXPECT_EQ(p.comp->ctx[0].inited, 0);
    EXPECT_EQ(p.dec->ctx[0].state, ROHC_DCTX_NONE);
    Bytes pkt = f.next(rng);
    Bytes c = p.compress(pkt);
    EXPECT_EQ(c[0], 0xFD);
    EXPECT_EQ(p.decompress(c), pkt);
}

} // namespace
