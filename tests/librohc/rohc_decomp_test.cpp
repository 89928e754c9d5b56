// Decompressor: framing, CIDs, context states, failures, and a bounded
// random-mutation run over malformed packets.
#include "rohc_test_util.h"

#include "librohc/rohc.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace rohc_test;

namespace
{

struct FbLog {
    std::vector<Bytes> got;
};

void
log_feedback(void *opaque, const uint8_t *data, int len)
{
    static_cast<FbLog *>(opaque)->got.emplace_back(data, data + len);
}

struct Dec {
    FbLog log;
    RohcDecomp *d;
    explicit Dec(int max_cid = 15, int large = 0)
    {
        RohcDecompConfig dc = {};
        dc.max_cid = max_cid;
        dc.large_cid = large;
        dc.feedback = log_feedback;
        dc.feedback_opaque = &log;
        d = rohc_decomp_new(&dc);
    }
    ~Dec()
    {
        rohc_decomp_free(d);
    }
    int run(const Bytes &in, Bytes *out = nullptr, int *profile = nullptr)
    {
        uint8_t buf[2048];
        int n = rohc_decompress(d, buf, sizeof(buf), in.data(), (int)in.size(), profile);
        if (out)
            out->assign(buf, buf + (n > 0 ? n : 0));
        return n;
    }
};

/// An IR of profile 2 (IPv4) for @p cid, with or without the dynamic chain.
Bytes
ir_udp(bool dyn, int cid = 0)
{
    Bytes b;
    if (cid)
        b.push_back((uint8_t)(0xE0 | cid));
    Bytes rest = {(uint8_t)(dyn ? 0xFD : 0xFC),
                  0x02,
                  0x00,
                  0x40,
                  17,
                  10,
                  0,
                  0,
                  1,
                  10,
                  0,
                  0,
                  2,
                  0x03,
                  0xE8,
                  0x07,
                  0xD0};
    if (dyn) {
        Bytes d = {0, 64, 0x12, 0x34, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x05};
        rest.insert(rest.end(), d.begin(), d.end());
    }
    size_t crc_at = b.size() + 2;
    b.insert(b.end(), rest.begin(), rest.end());
    b[crc_at] = rohc_crc8_ir(b.data(), (int)b.size(), (int)crc_at);
    return b;
}

TEST(RohcDecomp, PaddingAndFeedbackOnly)
{
    Dec d;
    EXPECT_EQ(d.run({0xE0, 0xE0, 0xE0}), 0);
    EXPECT_TRUE(d.log.got.empty());
    EXPECT_EQ(d.run({0xE0, 0xF2, 0x20, 0x05}), 0);
    ASSERT_EQ(d.log.got.size(), 1u);
    EXPECT_EQ(d.log.got[0], (Bytes{0xF2, 0x20, 0x05}));
    // Size octet form, then a second one.
    EXPECT_EQ(d.run({0xF0, 0x02, 0x20, 0x05, 0xF1, 0x07}), 0);
    ASSERT_EQ(d.log.got.size(), 3u);
    EXPECT_EQ(d.log.got[1], (Bytes{0xF0, 0x02, 0x20, 0x05}));
    EXPECT_EQ(d.log.got[2], (Bytes{0xF1, 0x07}));
    // A feedback running past the end is not delivered.
    EXPECT_EQ(d.run({0xF3, 0x20}), 0);
    EXPECT_EQ(d.run({0xF0}), 0);
    EXPECT_EQ(d.log.got.size(), 3u);
}

TEST(RohcDecomp, FeedbackInFrontOfAPacket)
{
    Dec d;
    Bytes in = {0xF2, 0x20, 0x05};
    Bytes ir = ir_udp(true);
    ir.push_back(0xAB);
    in.insert(in.end(), ir.begin(), ir.end());
    Bytes out;
    int prof = -1;
    EXPECT_EQ(d.run(in, &out, &prof), 29);
    EXPECT_EQ(prof, 2);
    EXPECT_EQ(d.log.got.size(), 1u);
    EXPECT_EQ(out.back(), 0xAB);
    EXPECT_EQ(ip_csum(out.data(), 20), 0);
}

TEST(RohcDecomp, LargeCidTwoOctets)
{
    RohcCompConfig cc = Pair::default_config();
    cc.max_cid = 400;
    cc.large_cid = 1;
    Pair p(cc);
    std::mt19937 rng(21);
    Bytes last, lastc;
    for (int i = 0; i <= 300; i++) {
        Flow f = make_flow(KIND_UDP, false, i, rng);
        f.s.src[2] = (uint8_t)(i >> 8);
        last = f.next(rng);
        lastc = p.compress(last);
    }
    // Flow 301 has CID 300: type octet, then 0x81 0x2C.
    ASSERT_GE(lastc.size(), 3u);
    EXPECT_EQ(lastc[0], 0xFD);
    EXPECT_EQ(lastc[1], 0x81);
    EXPECT_EQ(lastc[2], 0x2C);
    EXPECT_EQ(p.decompress(lastc), last);
    EXPECT_EQ(p.dec->ctx[300].state, ROHC_DCTX_FULL);
    EXPECT_EQ(p.dec->ctx[299].state, ROHC_DCTX_NONE);
    // A three-octet SDVL CID or one above max_cid is refused.
    Bytes bad = lastc;
    bad[1] = 0xC0;
    int rc;
    p.decompress(bad, &rc);
    EXPECT_EQ(rc, -1);
    bad[1] = 0x81;
    bad[2] = 0xFF; // 511 > 400
    p.decompress(bad, &rc);
    EXPECT_EQ(rc, -1);
}

TEST(RohcDecomp, IrCrcAndContextStates)
{
    Dec d;
    Bytes ir = ir_udp(true, 3);
    Bytes bad = ir;
    bad[3] ^= 0x01; // CRC octet
    EXPECT_EQ(d.run(bad), -1);
    EXPECT_EQ(d.d->ctx[3].state, ROHC_DCTX_NONE);
    bad = ir;
    bad[8] ^= 0x10; // an address octet
    EXPECT_EQ(d.run(bad), -1);
    EXPECT_EQ(d.d->ctx[3].state, ROHC_DCTX_NONE);
    EXPECT_EQ(d.run(ir), 28); // an empty UDP datagram
    EXPECT_EQ(d.d->ctx[3].state, ROHC_DCTX_FULL);
    EXPECT_EQ(d.d->ctx[3].sn, 5);
    // A bad IR later leaves the full context as it was.
    RohcDecompCtx before = d.d->ctx[3];
    bad = ir_udp(true, 3);
    bad[3] ^= 0x80;
    EXPECT_EQ(d.run(bad), -1);
    EXPECT_EQ(memcmp(&before, &d.d->ctx[3], sizeof(before)), 0);

    // Static-only IR: compressed UO-0 is refused, UOR-2 is allowed.
    Dec s;
    EXPECT_EQ(s.run(ir_udp(false)), 0);
    EXPECT_EQ(s.d->ctx[0].state, ROHC_DCTX_STATIC);
    EXPECT_EQ(s.run({0x08, 0x00}), -1);
    EXPECT_EQ(s.d->ctx[0].state, ROHC_DCTX_STATIC);

    // No context: everything but an IR fails.
    Dec n;
    EXPECT_EQ(n.run({0x08, 0x00}), -1);
    EXPECT_EQ(n.run({0xF8, 0x02, 0x00}), -1);
    int prof = -1;
    EXPECT_EQ(n.run({0xFD, 0x03, 0x00}, nullptr, &prof), -1);
    EXPECT_EQ(prof, 3);
}

TEST(RohcDecomp, IrDynProfileMustMatch)
{
    Dec d;
    ASSERT_EQ(d.run(ir_udp(true)), 28);
    Bytes dyn = {0xF8, 0x04, 0x00, 0, 64, 0x12, 0x35, 0xA0, 0x00, 0x00, 0x06};
    dyn[2] = rohc_crc8_ir(dyn.data(), (int)dyn.size(), 2);
    EXPECT_EQ(d.run(dyn), -1);
    Bytes good = {0xF8, 0x02, 0x00, 0, 63, 0x12, 0x35, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x06, 0x55};
    good[2] = rohc_crc8_ir(good.data(), (int)good.size() - 1, 2);
    Bytes out;
    EXPECT_EQ(d.run(good, &out), 29);
    EXPECT_EQ(out[8], 63);
    EXPECT_EQ(d.d->ctx[0].sn, 6);
}

TEST(RohcDecomp, ProfileZero)
{
    Dec d;
    Bytes ir = {0xE2, 0xFC, 0x00, 0x00, 0x45, 0x01, 0x02};
    ir[3] = rohc_crc8(ir.data(), 3, 0xFF);
    Bytes out;
    int prof = -1;
    EXPECT_EQ(d.run(ir, &out, &prof), 3);
    EXPECT_EQ(out, (Bytes{0x45, 0x01, 0x02}));
    EXPECT_EQ(prof, 0);
    EXPECT_EQ(d.run({0xE2, 0x60, 0x09}, &out), 2);
    EXPECT_EQ(out, (Bytes{0x60, 0x09}));
    // D = 1 is refused for the uncompressed profile, and so is a bad CRC.
    Bytes bad = ir;
    bad[1] = 0xFD;
    EXPECT_EQ(d.run(bad), -1);
    bad = ir;
    bad[3] ^= 1;
    EXPECT_EQ(d.run(bad), -1);
}

TEST(RohcDecomp, OutputTooSmall)
{
    Pair p;
    std::mt19937 rng(22);
    Flow f = make_flow(KIND_RTP, false, 0, rng);
    for (int i = 0; i < 6; i++) {
        Bytes pkt = f.next(rng);
        Bytes c = p.compress(pkt);
        Bytes out(pkt.size() - 1);
        EXPECT_EQ(rohc_decompress(p.dec, out.data(), (int)out.size(), c.data(), (int)c.size(),
                                  nullptr),
                  -1);
        EXPECT_EQ(p.decompress(c), pkt);
    }
}

TEST(RohcDecomp, ForeignPacketFormats)
{
    // UO-1 and UOR-2 with extensions 0 to 2, as another compressor may send
    // them: IPv4 RTP with a sequential IP-ID (UO-1-ID / UO-1-TS, UOR-2-ID).
    Pair p;
    std::mt19937 rng(23);
    Flow f = make_flow(KIND_RTP, false, 0, rng);
    f.vary = false;
    f.random_ip_id = false;
    for (int i = 0; i < 4; i++)
        p.decompress(p.compress(f.next(rng)));
    const RohcDecompCtx ctx = p.dec->ctx[0];
    ASSERT_EQ(ctx.ts_stride, 160u);

    auto expect_next = [&](uint16_t dsn, int dts, int dipid) {
        PktSpec s = f.s;
        s.rtp_sn = (uint16_t)(ctx.sn + dsn);
        s.ts = ctx.ts + (uint32_t)(dts * 160);
        s.ip_id = (uint16_t)(ctx.ip_id + dipid);
        s.payload = {0x42};
        return build(s);
    };
    auto with_crc = [&](Bytes pkt_hdr, const Bytes &ref, int width, int crc_at, int shift) {
        uint8_t crc = rohc_header_crc(1, 0, 0, 0, 0, ref.data(), width);
        pkt_hdr[crc_at] |= (uint8_t)(crc << shift);
        pkt_hdr.push_back(0x12); // UDP checksum
        pkt_hdr.push_back(0x34);
        pkt_hdr.push_back(0x42);
        return pkt_hdr;
    };
    // UO-1-TS: 10 T=1 TS(5), M SN(4) CRC(3); SN + 1, TS + 1 stride.
    {
        uint16_t sn = (uint16_t)(ctx.sn + 1);
        uint32_t tsc = ctx.ts / 160 + 1;
        Bytes ref = expect_next(1, 1, 1);
        Bytes in = with_crc({(uint8_t)(0xA0 | (tsc & 0x1F)), (uint8_t)((sn & 0xF) << 3)}, ref, 3, 1,
                            0);
        int rc;
        EXPECT_EQ(p.decompress(in, &rc), ref);
        p.dec->ctx[0] = ctx;
    }
    // UO-1-ID with Extension 0: IP-ID offset + 2 in 5 + 3 bits, SN in 4 + 3 bits.
    {
        uint16_t sn = (uint16_t)(ctx.sn + 1);
        uint16_t off = (uint16_t)(ctx.ip_id - ctx.sn + 2);
        Bytes ref = expect_next(1, 1, 3);
        Bytes in = {(uint8_t)(0x80 | ((off >> 3) & 0x1F)),
                    (uint8_t)(0x80 | (((sn >> 3) & 0xF) << 3)),
                    (uint8_t)(((sn & 7) << 3) | (off & 7))};
        in = with_crc(in, ref, 3, 1, 0);
        EXPECT_EQ(p.decompress(in), ref);
        p.dec->ctx[0] = ctx;
    }
    // UOR-2-ID with Extension 1: +T is IP-ID (3 bits), -T is TS (8 bits).
    {
        uint16_t sn = (uint16_t)(ctx.sn + 2);
        uint16_t off = (uint16_t)(ctx.ip_id - ctx.sn);
        uint32_t tsc = ctx.ts / 160 + 5;
        Bytes ref = expect_next(2, 5, 2);
        Bytes in = {(uint8_t)(0xC0 | ((off >> 3) & 0x1F)), (uint8_t)(((sn >> 3) & 0x3F)), 0x80,
                    (uint8_t)(0x40 | ((sn & 7) << 3) | (off & 7)), (uint8_t)(tsc & 0xFF)};
        in = with_crc(in, ref, 7, 2, 0);
        EXPECT_EQ(p.decompress(in), ref);
        p.dec->ctx[0] = ctx;
    }
    // UOR-2-TS with Extension 2: +T is TS (11 bits), -T is IP-ID (8 bits).
    {
        uint16_t sn = (uint16_t)(ctx.sn + 3);
        uint16_t off = (uint16_t)(ctx.ip_id - ctx.sn);
        uint32_t tsc = ctx.ts / 160 + 700;
        Bytes ref = expect_next(3, 700, 3);
        uint32_t ts16 = tsc & 0xFFFF; // 5 + 11 bits
        Bytes in = {(uint8_t)(0xC0 | ((ts16 >> 11) & 0x1F)),
                    (uint8_t)(0x80 | ((sn >> 3) & 0x3F)),
                    0x80,
                    (uint8_t)(0x80 | ((sn & 7) << 3) | ((ts16 >> 8) & 7)),
                    (uint8_t)(ts16 & 0xFF),
                    (uint8_t)(off & 0xFF)};
        in = with_crc(in, ref, 7, 2, 0);
        EXPECT_EQ(p.decompress(in), ref);
        p.dec->ctx[0] = ctx;
    }
    // Reserved and unsupported bits fail: TIS in Extension 3, ip2 flags.
    {
        Bytes in = {0xC0, 0x80, 0x80, 0xC1, 0x41};
        int rc;
        p.decompress(in, &rc);
        EXPECT_EQ(rc, -1);
        in = {0xC0, 0x80, 0x80, 0xC2, 0x11};
        p.decompress(in, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(memcmp(&ctx, &p.dec->ctx[0], sizeof(ctx)), 0);
    }
}

/// Feeds damaged copies of real packets: the decompressor must never read or
/// write outside its buffers (checked by the sanitizers) and must never
/// report more octets than the output holds.
TEST(RohcDecomp, RandomMutationsAreHandled)
{
    std::mt19937 rng(99);
    std::vector<Bytes> corpus;
    for (int large = 0; large < 2; large++) {
        RohcCompConfig cc = Pair::default_config();
        cc.large_cid = large;
        cc.max_cid = large ? 200 : 15;
        Pair p(cc);
        for (int k = 0; k < 3; k++)
            for (int v6 = 0; v6 < 2; v6++) {
                Flow f = make_flow((Kind)k, v6, k * 2 + v6 + large * 130, rng);
                for (int i = 0; i < 40; i++) {
                    Bytes c = p.compress(f.next(rng));
                    corpus.push_back(c);
                }
            }
    }
    RohcDecompConfig dcs[2] = {{15, 0, nullptr, nullptr}, {200, 1, nullptr, nullptr}};
    RohcDecomp *decs[2] = {rohc_decomp_new(&dcs[0]), rohc_decomp_new(&dcs[1])};
    auto t0 = std::chrono::steady_clock::now();
    long iters = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        for (int batch = 0; batch < 256; batch++, iters++) {
            Bytes in = corpus[rng() % corpus.size()];
            int nmut = 1 + (int)(rng() % 4);
            for (int m = 0; m < nmut; m++) {
                switch (rng() % 5) {
                case 0:
                    if (!in.empty())
                        in[rng() % in.size()] ^= (uint8_t)(1u << (rng() % 8));
                    break;
                case 1:
                    if (!in.empty())
                        in[rng() % in.size()] = (uint8_t)rng();
                    break;
                case 2:
                    in.resize(rng() % (in.size() + 1));
                    break;
                case 3:
                    in.insert(in.begin() + (long)(rng() % (in.size() + 1)), (uint8_t)rng());
                    break;
                default:
                    if (!in.empty())
                        in[0] = (uint8_t)(0xC0 | rng()); // UOR-2 / IR-DYN / IR / feedback area
                    break;
                }
            }
            // Exact-size heap copies let the address sanitizer see overreads.
            Bytes exact(in);
            exact.shrink_to_fit();
            RohcDecomp *d = decs[rng() & 1];
            int cap = (int)(rng() % 2048);
            std::vector<uint8_t> o(cap);
            int n = rohc_decompress(d, o.data(), cap, exact.data(), (int)exact.size(), nullptr);
            ASSERT_GE(n, -1);
            ASSERT_LE(n, cap);
        }
    }
    EXPECT_GT(iters, 1000);
    rohc_decomp_free(decs[0]);
    rohc_decomp_free(decs[1]);
}

} // namespace
