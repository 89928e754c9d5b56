// eCPRI transport through the loopback driver: message walk, buffer cycling
// under concurrent release, start of frame, dump lines, port settings.
#include "common/json_parse.h"
#include "libcutils/fifo.h"
#include "radio/ecpri.h"
#include "radio/oran.h"
#include "radio/trx.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string prog = std::string(NORVEX_BIN_DIR) + "/norvex-test";

struct Loop {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};

    explicit Loop(const std::string &json = "{max_pdu_size: 256}")
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = "loopback";
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s || trx_params_init(&prm, 1, 1, 1) < 0)
            return;
        prm.sample_rate[0] = {1920000, 1};
        prm.tx_port_channels[0] = 1;
        prm.rx_port_channels[0] = 1;
        if (trx_set_params(s, &prm) < 0 || trx_start(s) < 0) {
            trx_driver_end(s);
            s = nullptr;
        }
    }
    ~Loop()
    {
        if (s)
            trx_driver_end(s);
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
    void send(const std::vector<uint8_t> &pkt)
    {
        TrxPacketDesc d;
        uint8_t *p = static_cast<uint8_t *>(trx_alloc_packet(s, 0, &d, (int)pkt.size()));
        memcpy(p, pkt.data(), pkt.size());
        d.len = (int64_t)pkt.size();
        TrxPacketDesc *pd = &d;
        TrxPacketMeta meta{};
        trx_write_packets(s, &pd, 1, 0, &meta);
    }
};

struct Seen {
    int type, size;
    std::vector<uint8_t> payload;
    ptrdiff_t offset;
};

void
record(void *opaque, EcpriPacket *pkt, const uint8_t *payload, int size, int type)
{
    auto *v = static_cast<std::vector<Seen> *>(opaque);
    v->push_back({type, size, std::vector<uint8_t>(payload, payload + size),
                  payload - 4 - pkt->desc.data});
}

void
put_msg(std::vector<uint8_t> &pkt, int byte0, int type, int size, int fill)
{
    while (pkt.size() % 4)
        pkt.push_back(0xEE);
    pkt.push_back((uint8_t)byte0);
    pkt.push_back((uint8_t)type);
    pkt.push_back((uint8_t)(size >> 8));
    pkt.push_back((uint8_t)size);
    for (int i = 0; i < size; i++)
        pkt.push_back((uint8_t)(fill + i));
}

} // namespace

TEST(EcpriRead, MessagesOfAPacket)
{
    Loop lb;
    ASSERT_NE(lb.s, nullptr);
    std::vector<Seen> seen;
    EcpriEndpointConfig c{};
    c.handler = record;
    c.opaque = &seen;
    c.batch_size = 4;
    c.count = 8;
    EcpriEndpoint ep;
    ASSERT_EQ(ecpri_init(&ep, &c, 256), 0);

    std::vector<uint8_t> p1; // three messages, C set on the first two
    put_msg(p1, 0x11, 2, 5, 1);
    put_msg(p1, 0x11, 0, 10, 2);
    put_msg(p1, 0x10, 0x40, 4, 3);
    put_msg(p1, 0x10, 0, 4, 4); // after C = 0: ignored
    std::vector<uint8_t> p2;    // second size runs past the packet
    put_msg(p2, 0x11, 2, 8, 5);
    put_msg(p2, 0x11, 0, 200, 6);
    p2.resize(p2.size() - 150);
    std::vector<uint8_t> p3; // byte 0 of the second is 0x20
    put_msg(p3, 0x11, 2, 4, 7);
    put_msg(p3, 0x20, 2, 4, 8);
    lb.send(p1);
    lb.send(p2);
    lb.send(p3);
    ASSERT_EQ(ecpri_trx_read(&ep, lb.s, 0), 3);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].type, 2);
    EXPECT_EQ(seen[0].size, 5);
    EXPECT_EQ(seen[0].offset, 0);
    EXPECT_EQ(seen[1].offset, 12);
    EXPECT_EQ(seen[1].payload[0], 2);
    EXPECT_EQ(seen[2].type, 0x40);
    EXPECT_EQ(seen[2].offset, 28);
    EXPECT_EQ(seen[3].size, 8);
    EXPECT_EQ(seen[4].payload[0], 7);
    for (auto &s : seen)
        EXPECT_EQ(s.offset % 4, 0);
    EXPECT_EQ(ecpri_trx_read(&ep, lb.s, 0), 0);
    ecpri_end(&ep);
}

// Packets kept by the handler are released by several threads at once; the
// reader keeps cycling the few buffers it has, and no buffer is reused while
// held or lost.
TEST(EcpriRead, BuffersCycleUnderConcurrentRelease)
{
    Loop lb("{max_pdu_size: 64}");
    ASSERT_NE(lb.s, nullptr);
    struct Shared {
        std::mutex m;
        std::vector<std::pair<EcpriPacket *, uint32_t>> held;
        std::atomic<int> released{0}, corrupt{0};
        uint32_t next = 0;
        int bad_order = 0;
    } sh;
    auto handler = [](void *opaque, EcpriPacket *pkt, const uint8_t *payload, int, int) {
        auto *s = static_cast<Shared *>(opaque);
        uint32_t v;
        memcpy(&v, payload, 4);
        if (v != s->next++)
            s->bad_order++;
        ecpri_packet_hold(pkt);
        std::lock_guard<std::mutex> g(s->m);
        s->held.push_back({pkt, v});
    };
    EcpriEndpointConfig c{};
    c.handler = handler;
    c.opaque = &sh;
    c.batch_size = 4;
    c.count = 16;
    EcpriEndpoint ep;
    ASSERT_EQ(ecpri_init(&ep, &c, 64), 0);
    const int total = 3000;
    std::atomic<bool> done{false};
    std::vector<std::thread> rel;
    for (int t = 0; t < 4; t++) {
        rel.emplace_back([&] {
            while (!done.load() || sh.released.load() < total) {
                std::pair<EcpriPacket *, uint32_t> e{nullptr, 0};
                {
                    std::lock_guard<std::mutex> g(sh.m);
                    if (!sh.held.empty()) {
                        e = sh.held.back();
                        sh.held.pop_back();
                    }
                }
                if (!e.first) {
                    std::this_thread::yield();
                    continue;
                }
                uint32_t v;
                memcpy(&v, e.first->desc.data + 4, 4);
                if (v != e.second)
                    sh.corrupt++;
                ecpri_packet_release(e.first);
                sh.released++;
            }
        });
    }
    int sent = 0, got = 0;
    for (int iter = 0; got < total && iter < 2000000; iter++) {
        while (sent < total && sent - got < 100) {
            std::vector<uint8_t> p;
            put_msg(p, 0x10, 0, 8, 0);
            memcpy(&p[4], &sent, 4);
            lb.send(p);
            sent++;
        }
        int n = ecpri_trx_read(&ep, lb.s, 0);
        ASSERT_GE(n, 0);
        got += n;
    }
    done = true;
    for (auto &t : rel)
        t.join();
    EXPECT_EQ(got, total);
    EXPECT_EQ(sh.corrupt.load(), 0);
    EXPECT_EQ(sh.bad_order, 0);
    // Every buffer is back: in the free ring, in the FIFO or offered.
    int fifo = 0, v;
    std::vector<int> owners(ep.count, 0);
    while (lff_pop(ep.ret, &v)) {
        owners[v]++;
        fifo++;
    }
    for (uint32_t i = ep.ring_read; i != ep.ring_write; i++)
        owners[ep.free_ring[i & ep.mask]]++;
    for (int i = 0; i < c.batch_size; i++)
        if (ep.batch_rec[i])
            owners[ep.batch_rec[i]->index]++;
    for (int i = 0; i < ep.count; i++)
        EXPECT_EQ(owners[i], 1) << "buffer " << i;
    for (int i = 0; i < ep.count; i++)
        EXPECT_EQ(ep.pkts[i].ref_count, 0);
    ecpri_end(&ep);
}

TEST(EcpriSof, BuildAndParse)
{
    uint8_t b[8];
    ASSERT_EQ(ecpri_build_sof(b, 1000, 9, 1), 8);
    uint8_t want[8] = {0x10, 0x40, 0x00, 0x04, 0x03, 0xE8, 9, 1};
    EXPECT_EQ(memcmp(b, want, 8), 0);
    EcpriEndpointConfig c{};
    c.count = 2;
    EcpriEndpoint ep;
    ASSERT_EQ(ecpri_init(&ep, &c, 64), 0);
    struct {
        std::vector<uint8_t> payload;
        int mu, ok;
    } cases[] = {
            {{0x03, 0xE8, 9, 1}, 1, 1},  {{0x03, 0xE8, 9, 2}, 1, 0}, {{0x04, 0x00, 0, 0}, 0, 0},
            {{0x00, 0x00, 10, 0}, 0, 0}, {{0x00, 0x01, 2}, 0, 0},    {{0x00, 0x01, 2, 7}, 3, 1},
    };
    for (auto &k : cases) {
        int f = -1, sf = -1, sl = -1;
        int r = ecpri_parse_sof(&ep, k.payload.data(), (int)k.payload.size(), k.mu, &f, &sf, &sl);
        EXPECT_EQ(r, k.ok ? 0 : -1);
        if (k.ok) {
            EXPECT_EQ(f, (k.payload[0] << 8) | k.payload[1]);
        }
    }
    ecpri_end(&ep);
}

TEST(EcpriDump, Lines)
{
    OranCtx ctx;
    oran_init(&ctx, 0x100, 2, 9000, 0, nullptr, nullptr);
    OranSection s{};
    s.section_type = 1;
    s.port = 1;
    s.section_id = 1;
    s.n_symbol = 14;
    s.n_prb = 51;
    s.ud_comp_hdr = 0x91;
    OranSlotId id{3, 4, 0};
    std::vector<uint8_t> pkt(64);
    int n = oran_build_cplane(&ctx, pkt.data(), &id, &s);
    pkt[0] |= 1; // another message follows
    int off = (n + 3) & ~3;
    ecpri_build_sof(pkt.data() + off, 3, 4, 0);
    pkt.resize(off + 8);
    char line[512];
    ecpri_format_packet(line, sizeof(line), 0, pkt.data(), (int)pkt.size());
    EXPECT_STREQ(line, "0 type=CTRL len=24 rtc_id=0x0101 seq_id=0xff dir=DL frame=3 sf=4 slot=0 "
                       "symb=0 n_sect=1 sect_type=1 compr=0x91 [sect_id=0x001 start_prb=0 "
                       "n_prb=51 mask=0xfff n_symb=14] type=SOF frame=3 sf=4 slot=0\n");
    pkt.resize(20);
    pkt[0] &= ~1;
    ecpri_format_packet(line, sizeof(line), 2, pkt.data(), (int)pkt.size());
    EXPECT_NE(std::string(line).find(" compr=0x91 [overrun]\n"), std::string::npos) << line;
}

TEST(EcpriConfig, PortMapsAndErrors)
{
    struct Case {
        const char *json;
        int n_dl, n_ul;
        const char *error; // nullptr: accepted
    } cases[] = {
            {"{}", 2, 2, nullptr},
            {"{port_mapping: [0, 1, 1]}", 3, 3, "port 1 defined twice"},
            {"{port_mapping: [0, 1, 2]}", 2, 4, "array must have 4 values"},
            {"{ud_comp_hdr: 0x41}", 1, 1, "unsupported ud_comp_hdr"},
            {"{ud_comp_hdr: 0x91, rtc_id: 70000}", 1, 1, "rtc_id"},
            {"{port_mapping: [3, 16]}", 2, 2, ""},
            {"{port_mapping: [3, 2, 1, 0], port_mapping_prach: [7, 6], rtc_id: 0x20, "
             "gen_prb0: true, ud_comp_hdr: 0xE1}",
             4, 2, nullptr},
    };
    for (auto &k : cases) {
        JSONParseContext *ctx = json_parse_ctx_new(0);
        JSONValue *v = json_parse(ctx, k.json, "port.cfg", 1, 1);
        ASSERT_NE(v, nullptr) << k.json;
        EcpriConfig cfg;
        int r = ecpri_parse_config(v, &cfg, k.n_dl, k.n_ul);
        if (!k.error) {
            EXPECT_EQ(r, 0) << k.json << ": " << (json_get_error(v) ? json_get_error(v) : "");
        } else {
            EXPECT_EQ(r, -1) << k.json;
            const char *e = json_get_error(v);
            EXPECT_NE(std::string(e ? e : "").find(k.error), std::string::npos) << e;
        }
        json_free(v);
        json_parse_ctx_free(ctx);
        if (r < 0 || strchr(k.json, 'E') == nullptr)
            continue;
        EXPECT_EQ(cfg.rtc_id, 0x20);
        EXPECT_EQ(cfg.gen_prb0, 1);
        EXPECT_EQ(cfg.ud_comp_hdr, 0xE1);
        EXPECT_EQ(cfg.dl_port_map[0], 3);
        EXPECT_EQ(cfg.dl_port_rev[0], 3);
        EXPECT_EQ(cfg.ul_port_map[1], 2);
        EXPECT_EQ((uint8_t)cfg.ul_port_map[2], 255);
        EXPECT_EQ((uint8_t)cfg.ul_port_rev[0], 255);
        EXPECT_EQ(cfg.prach_port_map[0], 7);
        EXPECT_EQ(cfg.prach_port_rev[6], 1);
    }
}
