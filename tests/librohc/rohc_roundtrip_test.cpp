// Compressor to decompressor round trips of generated IPv4 and IPv6 flows.
#include "rohc_test_util.h"

#include "librohc/rohc.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace rohc_test;

namespace
{

struct RtCase {
    const char *name;
    Kind kind;
    bool ipv6;
    bool large_cid;
    int nof_flows;
    int mode;     ///< ROHC_MODE_U or ROHC_MODE_O (set through feedback)
    bool loss;    ///< drop packets (linear flows)
    bool reorder; ///< swap neighbours of one flow (RTP, linear flows)
    bool vary;    ///< TOS/TTL/marker/TS jumps/checksum changes, no loss
};

struct Sent {
    int flow;
    Bytes orig;
    Bytes rohc;
    int profile;
};

using CompPtr = std::unique_ptr<RohcComp, decltype(&rohc_comp_free)>;
using DecompPtr = std::unique_ptr<RohcDecomp, decltype(&rohc_decomp_free)>;

uint32_t
fixed_random(void *opaque, int)
{
    auto *rng = static_cast<std::mt19937 *>(opaque);
    return (*rng)();
}

/// A FEEDBACK-2 for @p cid with a CRC option, wrapped as a feedback packet.
Bytes
feedback2(int cid, bool large, int acktype, int mode, uint16_t sn)
{
    Bytes d;
    if (large) {
        if (cid <= 127) {
            d.push_back((uint8_t)cid);
        } else {
            d.push_back((uint8_t)(0x80 | (cid >> 8)));
            d.push_back((uint8_t)cid);
        }
    } else if (cid) {
        d.push_back((uint8_t)(0xE0 | cid));
    }
    d.push_back((uint8_t)(acktype << 6 | mode << 4 | ((sn >> 8) & 0x0F)));
    d.push_back((uint8_t)sn);
    d.push_back(0x11);
    d.push_back(0);
    d.back() = rohc_crc8_ir(d.data(), (int)d.size(), (int)d.size() - 1);
    Bytes f;
    if (d.size() <= 7) {
        f.push_back((uint8_t)(0xF0 | d.size()));
    } else {
        f.push_back(0xF0);
        f.push_back((uint8_t)d.size());
    }
    f.insert(f.end(), d.begin(), d.end());
    return f;
}

class RohcRoundTrip : public ::testing::TestWithParam<RtCase>
{
};

TEST_P(RohcRoundTrip, DeliversOriginalBytes)
{
    const RtCase &tc = GetParam();
    std::mt19937 rng(1234);
    RohcCompConfig cc = {};
    cc.max_cid = tc.large_cid ? 300 : 15;
    cc.large_cid = tc.large_cid;
    cc.random = fixed_random;
    cc.random_opaque = &rng;
    cc.enable_rtp = cc.enable_udp = cc.enable_ip = 1;
    cc.ir_period = 40;
    CompPtr comp(rohc_comp_new(&cc), rohc_comp_free);
    ASSERT_TRUE(comp);

    RohcDecompConfig dc = {};
    dc.max_cid = cc.max_cid;
    dc.large_cid = cc.large_cid;
    dc.feedback = rohc_comp_feedback_fn;
    dc.feedback_opaque = comp.get();
    DecompPtr dec(rohc_decomp_new(&dc), rohc_decomp_free);
    ASSERT_TRUE(dec);

    std::vector<Flow> flows;
    for (int i = 0; i < tc.nof_flows; i++) {
        flows.push_back(make_flow(tc.kind, tc.ipv6, i, rng));
        flows.back().vary = tc.vary;
    }

    const int per_flow = tc.nof_flows > 20 ? 12 : 300;
    std::vector<Sent> sent;
    std::vector<int> count(tc.nof_flows, 0);
    int expected_profile = tc.kind == KIND_RTP ? 1 : tc.kind == KIND_UDP ? 2 : 4;
    for (int n = 0; n < per_flow * tc.nof_flows; n++) {
        int fi = (int)(rng() % tc.nof_flows);
        if (count[fi] >= per_flow)
            fi = (int)(std::find_if(count.begin(), count.end(),
                                    [&](int c) { return c < per_flow; }) -
                       count.begin());
        Sent s;
        s.flow = fi;
        s.orig = flows[fi].next(rng);
        s.rohc.resize(s.orig.size() + 64);
        int m = rohc_compress(comp.get(), s.rohc.data(), (int)s.rohc.size(), s.orig.data(),
                              (int)s.orig.size(), &s.profile);
        ASSERT_GT(m, 0);
        ASSERT_EQ(s.profile, expected_profile);
        s.rohc.resize(m);
        sent.push_back(std::move(s));
        if (count[fi]++ == 0 && tc.mode == ROHC_MODE_O) {
            // Switch the new context to O-mode through feedback carried in
            // front of nothing (feedback-only packet into the decompressor).
            for (int cid = 0; cid <= cc.max_cid; cid++) {
                const RohcCompCtx &c = comp->ctx[cid];
                if (!c.inited || c.mode == ROHC_MODE_O)
                    continue;
                Bytes fb = feedback2(cid, tc.large_cid, 0, ROHC_MODE_O, c.sn);
                uint8_t out[16];
                ASSERT_EQ(rohc_decompress(dec.get(), out, sizeof(out), fb.data(), (int)fb.size(),
                                          nullptr),
                          0);
                ASSERT_EQ(comp->ctx[cid].mode, ROHC_MODE_O);
            }
        }
    }

    // Channel: loss and reordering on packets after the third of each flow.
    std::vector<int> seen(tc.nof_flows, 0);
    std::vector<int> order;
    std::vector<int> run(tc.nof_flows, 0);
    for (size_t i = 0; i < sent.size(); i++) {
        int fi = sent[i].flow;
        int k = seen[fi]++;
        if (tc.loss && k >= 3 && rng() % 10 == 0 && run[fi] < 4) {
            run[fi]++;
            continue;
        }
        run[fi] = 0;
        order.push_back((int)i);
    }
    if (tc.reorder) {
        std::vector<int> idx_in_flow(sent.size());
        std::vector<int> c2(tc.nof_flows, 0);
        for (size_t i = 0; i < sent.size(); i++)
            idx_in_flow[i] = c2[sent[i].flow]++;
        for (size_t i = 0; i + 1 < order.size(); i++) {
            const Sent &a = sent[order[i]], &b = sent[order[i + 1]];
            if (a.flow == b.flow && idx_in_flow[order[i]] >= 3 &&
                idx_in_flow[order[i + 1]] == idx_in_flow[order[i]] + 1 && rng() % 8 == 0) {
                std::swap(order[i], order[i + 1]);
                i++;
            }
        }
    }

    int small = 0;
    for (int i : order) {
        const Sent &s = sent[i];
        Bytes out(s.orig.size() + 16);
        int prof = -1;
        int n = rohc_decompress(dec.get(), out.data(), (int)out.size(), s.rohc.data(),
                                (int)s.rohc.size(), &prof);
        ASSERT_EQ(n, (int)s.orig.size()) << "packet " << i << " flow " << s.flow;
        out.resize(n);
        ASSERT_EQ(out, s.orig) << "packet " << i;
        EXPECT_EQ(prof, s.profile);
        int hdr = (tc.kind == KIND_RTP ? 40 : tc.kind == KIND_UDP ? 28 : 20) + (tc.ipv6 ? 20 : 0);
        if ((int)s.rohc.size() - ((int)s.orig.size() - hdr) <= 10)
            small++;
    }
    // Most headers must really have been compressed.
    EXPECT_GT(small, (int)order.size() * 6 / 10);
}

const RtCase rt_cases[] = {
        {"rtp_v4", KIND_RTP, false, false, 4, ROHC_MODE_U, false, false, false},
        {"rtp_v6", KIND_RTP, true, false, 4, ROHC_MODE_U, false, false, false},
        {"rtp_v4_vary", KIND_RTP, false, false, 4, ROHC_MODE_U, false, false, true},
        {"rtp_v6_vary_o", KIND_RTP, true, false, 3, ROHC_MODE_O, false, false, true},
        {"rtp_v4_loss", KIND_RTP, false, false, 4, ROHC_MODE_U, true, false, false},
        {"rtp_v6_loss_reorder", KIND_RTP, true, false, 4, ROHC_MODE_U, true, true, false},
        {"rtp_v4_reorder_o", KIND_RTP, false, false, 2, ROHC_MODE_O, false, true, false},
        {"udp_v4", KIND_UDP, false, false, 6, ROHC_MODE_U, false, false, false},
        {"udp_v6", KIND_UDP, true, false, 6, ROHC_MODE_U, false, false, false},
        {"udp_v4_vary_o", KIND_UDP, false, false, 3, ROHC_MODE_O, false, false, true},
        {"udp_v6_vary", KIND_UDP, true, false, 3, ROHC_MODE_U, false, false, true},
        {"udp_v4_loss", KIND_UDP, false, false, 6, ROHC_MODE_U, true, false, false},
        {"udp_v6_loss_o", KIND_UDP, true, false, 3, ROHC_MODE_O, true, false, false},
        {"ip_v4", KIND_IP, false, false, 5, ROHC_MODE_U, false, false, false},
        {"ip_v6", KIND_IP, true, false, 5, ROHC_MODE_U, false, false, false},
        {"ip_v4_vary", KIND_IP, false, false, 3, ROHC_MODE_O, false, false, true},
        {"ip_v6_loss", KIND_IP, true, false, 3, ROHC_MODE_U, true, false, false},
        {"rtp_v4_large_cid", KIND_RTP, false, true, 200, ROHC_MODE_U, false, false, false},
        {"udp_v6_large_cid_o", KIND_UDP, true, true, 150, ROHC_MODE_O, true, false, false},
        {"ip_v4_large_cid", KIND_IP, false, true, 140, ROHC_MODE_U, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Flows, RohcRoundTrip, ::testing::ValuesIn(rt_cases),
                         [](const ::testing::TestParamInfo<RtCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace
{

/// Any packet, however odd, comes back octet for octet over a lossless
/// channel: the contexts stay in step, so nothing may be lost on the way.
TEST(RohcRoundTripAny, MutatedPacketsComeBackUnchanged)
{
    std::mt19937 rng(77);
    for (int large = 0; large < 2; large++) {
        RohcCompConfig cc = Pair::default_config();
        cc.large_cid = large;
        cc.max_cid = large ? 40 : 5; // few contexts: recycling too
        cc.ir_period = 50;
        Pair p(cc);
        std::vector<Flow> flows;
        for (int i = 0; i < 12; i++)
            flows.push_back(make_flow((Kind)(i % 3), (i / 3) & 1, i, rng));
        for (int n = 0; n < 6000; n++) {
            Flow &f = flows[rng() % flows.size()];
            Bytes pkt = f.next(rng);
            int nmut = (int)(rng() % 4);
            for (int m = 0; m < nmut; m++) {
                size_t at = rng() % pkt.size();
                switch (rng() % 4) {
                case 0:
                    pkt[at] ^= (uint8_t)(1u << (rng() % 8));
                    break;
                case 1:
                    pkt[at] = (uint8_t)rng();
                    break;
                case 2:
                    pkt.resize(1 + rng() % pkt.size());
                    break;
                default:
                    // Keep the IPv4 checksum right so that the damage
                    // reaches the compressed profiles.
                    if (pkt.size() >= 20 && pkt[0] == 0x45) {
                        pkt[at % 20] ^= (uint8_t)(1u << (rng() % 8));
                        pkt[10] = pkt[11] = 0;
                        put16(pkt, 10, ip_csum(pkt.data(), 20));
                    }
                    break;
                }
            }
            Bytes exact(pkt);
            exact.shrink_to_fit();
            Bytes c = p.compress(exact);
            ASSERT_FALSE(c.empty()) << n;
            int rc;
            Bytes back = p.decompress(c, &rc);
            ASSERT_EQ(back, pkt) << "packet " << n << " profile " << p.last_profile;
        }
    }
}

} // namespace

namespace
{

/// R-mode: the decompressor side acknowledges every packet (feedback carried
/// through the decompressor's feedback path); the compressor climbs from IR
/// through FO to SO on those ACKs and falls back on NACK and STATIC-NACK.
TEST(RohcRoundTripR, AcksDriveStates)
{
    for (Kind k : {KIND_RTP, KIND_UDP, KIND_IP})
        for (bool v6 : {false, true}) {
            Pair p;
            std::mt19937 rng(31 + k);
            Flow f = make_flow(k, v6, 2, rng);
            f.vary = false;
            // First packet in U-mode creates the context, then switch to R.
            Bytes pkt = f.next(rng);
            ASSERT_EQ(p.decompress(p.compress(pkt)), pkt);
            const RohcCompCtx &c = p.comp->ctx[0];
            auto feedback = [&](int ack) {
                Bytes fb = feedback2(0, false, ack, ROHC_MODE_R, c.sn);
                int rc;
                p.decompress(fb, &rc);
                ASSERT_EQ(rc, 0);
            };
            feedback(2); // STATIC-NACK with mode R
            ASSERT_EQ(c.mode, ROHC_MODE_R);
            ASSERT_EQ(c.state, ROHC_STATE_IR);
            std::vector<int> types;
            for (int i = 0; i < 12; i++) {
                if (i == 8)
                    feedback(1); // NACK: back to FO
                pkt = f.next(rng);
                Bytes rohc = p.compress(pkt);
                types.push_back(rohc[0]);
                ASSERT_EQ(p.decompress(rohc), pkt) << k << v6 << i;
                if (i < 2 || i == 8)
                    feedback(0); // ACK
            }
            EXPECT_EQ(types[0], 0xFD); // IR, ACK -> FO
            EXPECT_EQ(types[1], 0xF8); // IR-DYN, ACK -> SO
            for (int i = 2; i < 12; i++) {
                if (i == 8) {
                    EXPECT_EQ(types[i], 0xF8);
                } else {
                    EXPECT_LT(types[i], 0xE0) << i; // UO-0 or UOR-2
                }
            }
        }
}

} // namespace
