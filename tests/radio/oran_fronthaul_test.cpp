// O-RAN fronthaul end to end: the transmit side sends a downlink slot to the
// loopback driver's emulated radio unit, the receive side asks it for the
// uplink slot and a PRACH long symbol and gets the kept downlink PRBs back.
// Also: in-order sending, packet sizing, receive windows and counters, and
// tshark's decoding of our frames; an NB-IoT preamble group half a sub-carrier
// off the centre's grid.
#include "test_util.h"

#include "common/json_parse.h"
#include "libcutils/job.h"
#include "radio/oran_stream.h"
#include "radio/trx.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const std::string prog = std::string(NORVEX_BIN_DIR) + "/norvex-test";
constexpr int RATE_MULT = 8, FFT = 1024, N_ANT = 2, N_PRB = 51, FS = RATE_MULT * 1920000;

struct Loop {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};
    explicit Loop(const std::string &json)
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = "loopback";
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s || trx_params_init(&prm, N_ANT, N_ANT, 1) < 0)
            return;
        prm.sample_rate[0] = {FS, 1};
        prm.tx_port_channels[0] = N_ANT;
        prm.rx_port_channels[0] = N_ANT;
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
};

EcpriConfig
port_config(const char *json, int n_dl = N_ANT, int n_ul = N_ANT)
{
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse(ctx, json, "port.cfg", 1, 1);
    EcpriConfig c;
    EXPECT_EQ(ecpri_parse_config(v, &c, n_dl, n_ul), 0);
    json_free(v);
    json_parse_ctx_free(ctx);
    return c;
}

LteOutputSlot
layout(int frame, int sf, int first, int n)
{
    LteOutputSlot l{};
    l.n_symb = 14;
    for (int i = 0; i < 14; i++)
        l.cp_len[i] = (i == 0 || i == 7) ? 9 * RATE_MULT + RATE_MULT : 9 * RATE_MULT;
    l.start_active_symb = first;
    l.n_active_symb = n;
    l.frame = (uint16_t)frame;
    l.subframe = (uint8_t)sf;
    return l;
}

CFloat
tx_value(int a, int symb, int sc)
{
    uint32_t h = (uint32_t)a * 7919u + (uint32_t)symb * 104729u + (uint32_t)sc * 15485863u;
    h ^= h >> 13;
    h *= 0x5bd1e995;
    h ^= h >> 15;
    return {((int)(h & 0xFFFF) - 32768) / 65536.0f, ((int)(h >> 16) - 32768) / 65536.0f};
}

// A downlink modulator: PRBs 0 .. N_PRB-1 centred, random values.
void
fill(void *opaque, int, int symbol, LteOutputBuf *b, int *start, int *end)
{
    auto *delays = static_cast<std::vector<int> *>(opaque);
    if (delays && symbol < (int)delays->size())
        usleep((*delays)[symbol]);
    *start = FFT / 2 - N_PRB * 6;
    *end = *start + 12 * N_PRB;
    for (int a = 0; a < N_ANT; a++)
        for (int k = *start; k < *end; k++)
            b->buf[a * b->stride + k] = tx_value(a, symbol, k);
}

// Packets sent by a side: recorded, and forwarded to the driver when set.
struct Wire {
    TrxDriverState *drv = nullptr;
    EcpriEndpoint *ep = nullptr;
    std::mutex m;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int> slot_starts;

    static void *alloc(void *opaque, TrxPacketDesc *p, int size)
    {
        Wire *w = static_cast<Wire *>(opaque);
        if (w->drv)
            return trx_alloc_packet(w->drv, 0, p, size);
        p->data = new uint8_t[size];
        return p->data;
    }
    static void send(void *opaque, TrxPacketDesc *pkts, int count)
    {
        Wire *w = static_cast<Wire *>(opaque);
        {
            std::lock_guard<std::mutex> g(w->m);
            for (int i = 0; i < count; i++)
                w->sent.emplace_back(pkts[i].data, pkts[i].data + pkts[i].len);
        }
        if (w->drv) {
            EcpriPacketArray arr{pkts, count};
            TrxPacketMeta meta{};
            ecpri_trx_write(w->ep, w->drv, &arr, 0, &meta);
        } else {
            for (int i = 0; i < count; i++)
                delete[] pkts[i].data;
        }
    }
    static void slot_start(void *opaque, int frame, int sf, int, int64_t)
    {
        static_cast<Wire *>(opaque)->slot_starts.push_back(frame * 10 + sf);
    }
    LteOranConfig config(const EcpriConfig &ec, int max_pdu)
    {
        LteOranConfig c{};
        c.ecpri = ec;
        c.max_pdu_size = max_pdu;
        c.alloc_packet = alloc;
        c.send_packets = send;
        c.slot_start = slot_start;
        c.opaque = this;
        return c;
    }
};

// What the demodulators of a receive side saw.
struct Demod {
    std::map<int, std::vector<CFloat>> symbols; // by symbol: n_ant rows of FFT
    int nulls = 0, done = 0, starts = 0;
    std::vector<int> ready;
    std::vector<CFloat> prach;
    int prach_calls = 0;
    int64_t prach_value = -1;
    int prach_fft = 0;

    static void symbol(void *o, CFloat *buf, int stride, int idx)
    {
        Demod *d = static_cast<Demod *>(o);
        if (!buf) {
            d->nulls++;
            return;
        }
        d->symbols[idx].assign(buf, buf + N_ANT * stride);
    }
    static void ready_cb(void *o, int idx)
    {
        static_cast<Demod *>(o)->ready.push_back(idx);
    }
    static void slot_start(void *o, int64_t, CFloat *, int)
    {
        static_cast<Demod *>(o)->starts++;
    }
    static void slot_done(void *o, int64_t)
    {
        static_cast<Demod *>(o)->done++;
    }
    static void long_symbol(void *o, CFloat *buf, int stride, int64_t value, int, LteInputDemod *)
    {
        Demod *d = static_cast<Demod *>(o);
        d->prach_calls++;
        d->prach_value = value;
        if (buf)
            d->prach.assign(buf, buf + N_ANT * stride);
        d->prach_fft = stride;
    }
    LteInputDemodDesc desc()
    {
        LteInputDemodDesc c{};
        c.opaque = this;
        c.symbol_cb = symbol;
        c.symbol_ready_cb = ready_cb;
        c.slot_start_cb = slot_start;
        c.slot_done_cb = slot_done;
        c.long_symbol_cb = long_symbol;
        c.first_sc = -N_PRB * 6;
        c.n_sc = N_PRB * 12;
        return c;
    }
};

// The receive path of the RF port: eCPRI messages to the receive side.
struct RxPort {
    OranRx *rx = nullptr;
    EcpriEndpoint *ep = nullptr;
    std::vector<std::array<int, 3>> sofs;
    static void release(void *, void *pkt, int)
    {
        ecpri_packet_release((EcpriPacket *)pkt);
    }
    static void handler(void *o, EcpriPacket *pkt, const uint8_t *payload, int size, int type)
    {
        RxPort *p = static_cast<RxPort *>(o);
        if (type == ECPRI_MSG_SOF) {
            int f, sf, sl;
            if (ecpri_parse_sof(p->ep, payload, size, 0, &f, &sf, &sl) == 0)
                p->sofs.push_back({f, sf, sl});
            return;
        }
        ecpri_packet_hold(pkt);
        oran_rx_message(p->rx, payload - 4, size + 4, type, release, pkt);
    }
};

std::vector<CFloat>
through_codec(const CFloat *in, int n_prb, int hdr)
{
    std::vector<uint8_t> b(oran_prb_size(hdr) * n_prb);
    oran_compress_prbs(b.data(), in, 0, n_prb, hdr);
    std::vector<CFloat> out(12 * n_prb);
    oran_decompress_prbs(out.data(), b.data(), n_prb, hdr);
    return out;
}

void
write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &pkts)
{
    FILE *f = fopen(path.c_str(), "wb");
    uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(gh, 4, 6, f);
    for (auto &p : pkts) {
        std::vector<uint8_t> frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0xAE, 0xFE};
        frame.insert(frame.end(), p.begin(), p.end());
        uint32_t rh[4] = {0, 0, (uint32_t)frame.size(), (uint32_t)frame.size()};
        fwrite(rh, 4, 4, f);
        fwrite(frame.data(), 1, frame.size(), f);
    }
    fclose(f);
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

} // namespace

TEST(OranFronthaul, DownlinkThroughRadioUnitBackToUplinkWithPrach)
{
    Loop lb("{max_pdu_size: 9000, oran_ru: 1, oran_ud_comp_hdr: 0x91}");
    ASSERT_NE(lb.s, nullptr);
    EcpriConfig ec = port_config("{ud_comp_hdr: 0x91, rtc_id: 0x100}");

    RxPort port;
    EcpriEndpointConfig epc{};
    epc.handler = RxPort::handler;
    epc.opaque = &port;
    epc.batch_size = 16;
    epc.count = 128;
    EcpriEndpoint ep;
    ASSERT_EQ(ecpri_init(&ep, &epc, 9000), 0);
    port.ep = &ep;

    Wire dl, ul;
    dl.drv = ul.drv = lb.s;
    dl.ep = ul.ep = &ep;
    LteOranConfig txo = dl.config(ec, 9000), rxo = ul.config(ec, 9000);
    OranTxConfig tc{RATE_MULT, 0, FS, N_ANT, 1, nullptr, fill, nullptr, nullptr, nullptr};
    OranTx *tx = lte_output_s72_init(&tc, &txo);
    ASSERT_NE(tx, nullptr);
    oran_tx_start(tx, N_PRB * 12);
    OranRxConfig rc{RATE_MULT, 0, N_ANT, 0, 4, nullptr};
    OranRx *rx = oran_rx_new(&rc, &rxo);
    ASSERT_NE(rx, nullptr);
    port.rx = rx;
    Demod dm;
    LteInputDemodDesc dd = dm.desc();
    OranRxDemod *d = oran_rx_add_demod(rx, &dd, nullptr, nullptr);
    const int prach_fft = FS / 1250, prach_start = 3000;
    int st = oran_rx_add_stream(d, LTE_IST_PRACH, prach_fft, N_ANT, 0);
    oran_rx_add_symbol(d, st, prach_start, 1, 77, -419, 839);

    oran_rx_slot(rx, 0, 0, 0);
    LteOutputSlot l = layout(0, 0, 0, 14);
    oran_tx_subframe(tx, &l, 0);
    oran_rx_send_control(rx, 0, 1);
    while (ecpri_trx_read(&ep, lb.s, 0) > 0)
        oran_rx_flush(rx);
    EXPECT_EQ(dm.prach_calls, 1) << "the long symbol is handed over once its PRBs are in";
    oran_rx_slot(rx, 0, 1, 0);

    ASSERT_EQ(port.sofs.size(), 1u);
    EXPECT_EQ(port.sofs[0], (std::array<int, 3>{0, 0, 0}));
    ASSERT_EQ(dm.symbols.size(), 14u);
    EXPECT_EQ(dm.nulls, 0);
    EXPECT_EQ(dm.done, 1);
    ASSERT_EQ(dm.ready.size(), 14u);
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(dm.ready[i], i);
    const int first = FFT / 2 - N_PRB * 6;
    for (int s = 0; s < 14; s++) {
        for (int a = 0; a < N_ANT; a++) {
            std::vector<CFloat> sent(12 * N_PRB);
            for (int k = 0; k < 12 * N_PRB; k++)
                sent[k] = tx_value(a, s, first + k);
            auto want = through_codec(sent.data(), N_PRB, 0x91);
            const CFloat *got = &dm.symbols[s][a * FFT + first];
            ASSERT_EQ(memcmp(got, want.data(), want.size() * sizeof(CFloat)), 0)
                    << "symbol " << s << " antenna " << a;
            EXPECT_EQ(dm.symbols[s][a * FFT + first - 1].re, 0.0f);
        }
    }
    // PRACH: announced in symbol 2 (where sample 3000 falls), 70 PRBs from
    // sub-carrier -419; the radio unit answers with downlink PRBs 0..50 of
    // symbol 2 and zeros beyond.
    ASSERT_EQ(dm.prach_calls, 1);
    EXPECT_EQ(dm.prach_value, 77);
    ASSERT_EQ(dm.prach_fft, prach_fft);
    for (int a = 0; a < N_ANT; a++) {
        std::vector<CFloat> sent(12 * N_PRB);
        for (int k = 0; k < 12 * N_PRB; k++)
            sent[k] = tx_value(a, 2, first + k);
        auto want = through_codec(sent.data(), N_PRB, 0x91);
        const CFloat *got = &dm.prach[a * prach_fft + prach_fft / 2 - 419];
        EXPECT_EQ(memcmp(got, want.data(), want.size() * sizeof(CFloat)), 0) << a;
        EXPECT_EQ(got[12 * N_PRB + 5].re, 0.0f);
    }
    uint32_t stats[ORAN_N_STATS];
    oran_rx_get_stats(rx, stats);
    EXPECT_EQ(stats[ORAN_STAT_UPLANE], 14u * N_ANT + N_ANT);
    EXPECT_EQ(stats[ORAN_STAT_TYPE1_PLACED], 14u * N_ANT);
    EXPECT_EQ(stats[ORAN_STAT_TYPE3_PLACED], (uint32_t)N_ANT);
    EXPECT_EQ(stats[ORAN_STAT_MISSING], 0u);
    EXPECT_EQ(stats[ORAN_STAT_UPLANE_REFUSED], 0u);

    // Uplink C-plane: one type 1 per port for 14 symbols, one type 3 per port.
    ASSERT_EQ(ul.sent.size(), 4u);
    EXPECT_EQ(ul.sent[0][13], 1);
    EXPECT_EQ(ul.sent[0][8], 0x10);
    EXPECT_EQ(ul.sent[0][21] & 0xF, 14);
    EXPECT_EQ(ul.sent[1][13], 3);
    EXPECT_EQ(ul.sent[1][16], 0xAC) << "FFT code 10, 1.25 kHz";
    EXPECT_EQ(ul.sent[1][8] & 0xF, 1) << "filterIndex 1 for a long PRACH format";
    EXPECT_EQ(ul.sent[1][11] & 0x3F, 2);

    // The downlink went out in symbol order, C-plane first, sequence ids per port.
    ASSERT_EQ(dl.sent.size(), 2u + 14 * N_ANT);
    EXPECT_EQ(dl.sent[0][1], ECPRI_MSG_RTC);
    EXPECT_EQ(dl.sent[1][1], ECPRI_MSG_RTC);
    std::map<int, int> seq;
    int last_symb = -1;
    for (size_t i = 2; i < dl.sent.size(); i++) {
        auto &p = dl.sent[i];
        ASSERT_EQ(p[1], ECPRI_MSG_IQ);
        int symb = p[11] & 0x3F, pt = p[5] & 0xF;
        EXPECT_GE(symb, last_symb);
        last_symb = symb;
        int want = seq.count(pt) ? (seq[pt] + 1) & 0xFF : 0xFF;
        EXPECT_EQ(p[6], want);
        seq[pt] = p[6];
    }

    // tshark decodes the same sections, PRB ranges and exponents.
    const std::string tshark = norvex_test::find_program("tshark");
    if (!tshark.empty()) {
        std::string pcap = "/tmp/oran_fh_" + std::to_string(getpid()) + ".pcap";
        write_pcap(pcap, dl.sent);
        std::string out = run(
                tshark + " -r " + pcap +
                " -o oran_fh_cus.oran.iq_bitwidth_down:9 -o 'oran_fh_cus.oran.ud_comp_down:Block "
                "Floating Point Compression' -T fields -E separator=';' -e ecpri.type "
                "-e oran_fh_cus.sectionId -e oran_fh_cus.startPrbu -e oran_fh_cus.numPrbu "
                "-e oran_fh_cus.numPrbc -e oran_fh_cus.exponent 2>/dev/null");
        unlink(pcap.c_str());
        std::vector<std::string> lines;
        for (size_t pos = 0, e; (e = out.find('\n', pos)) != std::string::npos; pos = e + 1)
            lines.push_back(out.substr(pos, e - pos));
        ASSERT_EQ(lines.size(), dl.sent.size()) << out;
        EXPECT_EQ(lines[0].rfind("0x02;1;", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(";51;"), std::string::npos) << lines[0];
        // Each U-plane line: section 1, PRBs 0..50, and our exponents.
        for (size_t i = 2; i < lines.size(); i++) {
            std::string want = "0x00;1;0;51;;";
            const auto &p = dl.sent[i];
            for (int k = 0; k < N_PRB; k++) {
                if (k)
                    want.push_back(',');
                want.append(std::to_string(p[16 + k * 28] & 0xF));
            }
            EXPECT_EQ(lines[i], want);
        }
    }
    oran_rx_free(rx);
    oran_tx_free(tx);
    ecpri_end(&ep);
    if (tshark.empty())
        NORVEX_SKIP("tshark not found: the messages were checked by hand only, not decoded by tshark");
}

// Symbol jobs that finish out of order leave in symbol order, and the window
// starts at the first active symbol, whichever it is.
TEST(OranTx, InOrderFromFirstActiveSymbol)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 3;
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    struct Case {
        int first, n;
        std::vector<int> delays_us;
    } cases[] = {
            {0, 3, {3000, 0, 1500}},
            {2, 5, {0, 0, 4000, 0, 2000, 0, 1000}},
            {5, 0, {}},
    };
    for (auto &c : cases) {
        Wire w;
        EcpriConfig ec = port_config("{ud_comp_hdr: 0x91}");
        LteOranConfig o = w.config(ec, 9000);
        OranTxConfig tc{RATE_MULT, 0, FS, N_ANT, 1, pool, fill, &c.delays_us, nullptr, nullptr};
        OranTx *tx = lte_output_s72_init(&tc, &o);
        oran_tx_start(tx, N_PRB * 12);
        LteOutputSlot l = layout(7, 3, c.first, c.n);
        oran_tx_subframe(tx, &l, 1000);
        EXPECT_EQ(w.slot_starts, std::vector<int>{73});
        ASSERT_EQ(w.sent.size(), c.n ? 2u + c.n * N_ANT : 0u) << c.first;
        std::vector<int> order;
        for (auto &p : w.sent)
            order.push_back(p[1] == ECPRI_MSG_RTC ? -1 : p[11] & 0x3F);
        for (size_t i = 0; i < order.size(); i++) {
            int want = i < 2 ? -1 : c.first + (int)(i - 2) / N_ANT;
            EXPECT_EQ(order[i], want) << "first " << c.first << " packet " << i;
        }
        if (c.n) {
            EXPECT_EQ(w.sent[0][11] & 0x3F, c.first) << "C-plane start symbol";
        }
        oran_tx_free(tx);
    }
    dsu_thread_pool_free(pool);
}

TEST(OranTx, PacketSizingAndWholeCarrierSections)
{
    struct Case {
        const char *cfg;
        int max_pdu, n_prb_max;
        std::vector<std::pair<int, int>> sections; // (startPrbu, numPrbu) of one packet
    } cases[] = {
            {"{ud_comp_hdr: 0x91}", 9000, 320, {{0, 255}, {255, 18}}},
            {"{ud_comp_hdr: 0x91, gen_prb0: true}", 9000, 320, {{0, 0}}},
            {"{ud_comp_hdr: 0xE1}", 1500, 34, {{0, 34}}},
    };
    for (auto &c : cases) {
        Wire w2;
        EcpriConfig ec = port_config(c.cfg, 1, 1);
        LteOranConfig o = w2.config(ec, c.max_pdu);
        auto nothing = [](void *, int, int, LteOutputBuf *, int *start, int *end) {
            *start = *end = 0;
        };
        OranTxConfig tc{16, 0, 16 * 1920000, 1, 1, nullptr, nothing, nullptr, nullptr, nullptr};
        OranTx *tx = lte_output_s72_init(&tc, &o);
        EXPECT_EQ(oran_tx_n_prb_max(tx), c.n_prb_max);
        oran_tx_start(tx, 273 * 12);
        std::vector<CFloat> data(273 * 12, CFloat{0.25f, -0.5f});
        OranSlotId id{1, 2, 0};
        lte_output_oran_build_uplane(tx, 0, &id, 0, 1, 0, 273, ec.ud_comp_hdr, data.data(), 0, 0);
        LteOutputSlot l = layout(1, 2, 0, 1);
        oran_tx_subframe(tx, &l, 0);
        // One packet per oran_n_prb_max PRBs, plus the C-plane message.
        ASSERT_EQ(w2.sent.size(), 1u + (273 + c.n_prb_max - 1) / c.n_prb_max);
        auto &p = w2.sent[0][1] == ECPRI_MSG_IQ ? w2.sent[0] : w2.sent[1];
        ASSERT_EQ(p[1], ECPRI_MSG_IQ);
        size_t off = 12;
        int P = oran_prb_size(ec.ud_comp_hdr);
        std::vector<std::pair<int, int>> got;
        while (off + 4 <= p.size()) {
            int start = ((p[off + 1] & 3) << 8) | p[off + 2], num = p[off + 3];
            got.push_back({start, num});
            off += 4 + (size_t)(num ? num : 273) * P;
        }
        EXPECT_EQ(off, p.size());
        EXPECT_EQ(got, c.sections) << c.cfg;
        EXPECT_LE((int)p.size(), c.max_pdu);
        oran_tx_free(tx);
    }
}

// A secondary downlink stream's request (type 3) points at the centre of
// its first sub-carrier in half sub-carriers: one more for a stream whose
// sub-carriers sit half a spacing off the centre's grid, as the receive side
// asks; its U-plane carries the same sub-carriers either way.
TEST(OranTx, SecondaryStreamHalfSubcarrierOffsetInTheRequest)
{
    for (int half : {0, 1}) {
        SCOPED_TRACE(half);
        Wire w2;
        EcpriConfig ec = port_config("{ud_comp_hdr: 0x91}", 1, 1);
        LteOranConfig o = w2.config(ec, 9000);
        struct Src {
            int half;
        } src{half};
        auto nothing = [](void *, int, int, LteOutputBuf *, int *start, int *end) {
            *start = *end = 0;
        };
        auto longs = [](void *op, int symbol, OranTxLong *out, int max) {
            if (symbol != 0 || max < 1)
                return 0;
            *out = OranTxLong{};
            out->stream_id = 2;
            out->fft_len = 16 * 1920000 / 3750;
            out->n_ant = 1;
            out->start = 100;
            out->sc_start = -30;
            out->sc_count = 12;
            out->half_sc = static_cast<Src *>(op)->half;
            return 1;
        };
        auto long_fill = [](void *, void *, LteOutputBuf *b) {
            b->buf[16 * 1920000 / 3750 / 2 - 30 + 4] = CFloat{0.5f, 0.0f};
        };
        OranTxConfig tc{16, 0, 16 * 1920000, 1, 1, nullptr, nothing, &src, longs, long_fill};
        OranTx *tx = lte_output_s72_init(&tc, &o);
        ASSERT_NE(tx, nullptr);
        oran_tx_start(tx, 50 * 12);
        LteOutputSlot l = layout(1, 2, 0, 1);
        oran_tx_subframe(tx, &l, 0);
        int n3 = 0, nu = 0;
        for (const auto &m : w2.sent) {
            if (m[1] == ECPRI_MSG_RTC && m[13] == 3) {
                int freq = (m[28] << 16) | (m[29] << 8) | m[30];
                if (freq & 0x800000)
                    freq -= 0x1000000;
                EXPECT_EQ(freq, -60 + half);
                EXPECT_EQ(m[16], 0xCD) << "FFT code 12, 3.75 kHz";
                n3++;
            } else if (m[1] == ECPRI_MSG_IQ && ((m[12] << 4) | (m[13] >> 4)) == 2) {
                ASSERT_EQ(m[15], 1) << "one PRB";
                CFloat v[12];
                oran_decompress_prbs(v, m.data() + 16, 1, 0x91);
                for (int k = 0; k < 12; k++)
                    EXPECT_NEAR(std::hypot(v[k].re, v[k].im), k == 4 ? 0.5 : 0.0, 0.01) << k;
                nu++;
            }
        }
        EXPECT_EQ(n3, 1);
        EXPECT_EQ(nu, 1);
        oran_tx_free(tx);
    }
}

namespace
{

struct RxFixture {
    Wire w;
    Demod dm;
    OranRx *rx = nullptr;
    std::vector<void *> released;
    static void release(void *, void *pkt, int)
    {
        delete[] static_cast<uint8_t *>(pkt);
    }

    explicit RxFixture(int fifo = 4)
    {
        EcpriConfig ec = port_config("{ud_comp_hdr: 0x91, rtc_id: 0x100}");
        LteOranConfig o = w.config(ec, 9000);
        OranRxConfig rc{RATE_MULT, 0, N_ANT, 0, fifo, nullptr};
        rx = oran_rx_new(&rc, &o);
        LteInputDemodDesc dd = dm.desc();
        oran_rx_add_demod(rx, &dd, nullptr, nullptr);
    }
    ~RxFixture()
    {
        oran_rx_free(rx);
    }
    // One uplink U-plane message with all PRBs of one symbol.
    void uplane(int frame_id, int sf, int slot, int symb, int port = 0, int seq = 0, int dir = 0)
    {
        int P = oran_prb_size(0x91);
        uint8_t *m = new uint8_t[16 + N_PRB * P];
        OranSlotId id{frame_id, sf, slot};
        oran_write_header(m, ECPRI_MSG_IQ, 0x100 | port, seq, dir, 0, &id, symb);
        oran_write_uplane_section_hdr(m + 12, 1, 0, N_PRB);
        oran_compress_prbs(m + 16, nullptr, 0, N_PRB, 0x91);
        oran_set_payload_size(m, 16 + N_PRB * P);
        oran_rx_message(rx, m, 16 + N_PRB * P, ECPRI_MSG_IQ, release, m);
    }
    std::vector<uint32_t> stats()
    {
        std::vector<uint32_t> s(ORAN_N_STATS);
        oran_rx_get_stats(rx, s.data());
        return s;
    }
};

} // namespace

TEST(OranRx, ReceiveWindowsAndChecks)
{
    RxFixture f(4);
    // Silent before the first tick.
    f.uplane(0, 0, 0, 0);
    EXPECT_EQ(f.stats()[ORAN_STAT_UPLANE], 0u);
    oran_rx_slot(f.rx, 255, 9, 0); // processing frame 255, subframe 9
    struct Case {
        int frame, sf, port, dir, counter;
    } cases[] = {
            {0, 3, 0, 0, ORAN_STAT_UPLANE_EARLY},     // 255.9 + 4 slots: one too early
            {0, 2, 0, 0, ORAN_STAT_NO_CPLANE},        // wraps 255 -> 0: accepted, not announced
            {255, 8, 0, 0, ORAN_STAT_NO_CPLANE},      // one behind: accepted as late
            {255, 5, 0, 0, ORAN_STAT_UPLANE_LATE},    // four behind: too late
            {255, 9, 7, 0, ORAN_STAT_UPLANE_REFUSED}, // port not in use
            {255, 9, 0, 1, ORAN_STAT_UPLANE_REFUSED}, // downlink direction
    };
    for (auto &c : cases) {
        f.stats();
        f.uplane(c.frame, c.sf, 0, 0, c.port, 0, c.dir);
        oran_rx_flush(f.rx);
        oran_rx_wait(f.rx);
        auto s = f.stats();
        EXPECT_EQ(s[ORAN_STAT_UPLANE], 1u);
        EXPECT_EQ(s[c.counter], 1u) << c.frame << "." << c.sf << " port " << c.port;
    }
    // C-plane messages are refused on the receive side; other types counted.
    uint8_t *m = new uint8_t[24];
    memset(m, 0, 24);
    oran_rx_message(f.rx, m, 24, ECPRI_MSG_RTC, RxFixture::release, m);
    m = new uint8_t[24];
    oran_rx_message(f.rx, m, 24, 5, RxFixture::release, m);
    auto s = f.stats();
    EXPECT_EQ(s[ORAN_STAT_CPLANE], 1u);
    EXPECT_EQ(s[ORAN_STAT_CPLANE_REFUSED], 1u);
    EXPECT_EQ(s[ORAN_STAT_BAD_TYPE], 1u);
}

TEST(OranRx, SlotChecksMissingDataAndSkippedSlots)
{
    RxFixture f(4);
    oran_rx_slot(f.rx, 10, 0, 0);
    oran_rx_send_control(f.rx, 0, 1);
    // Only symbol 3 of port 0 arrives: every other symbol is missing at slot end.
    f.uplane(10, 0, 0, 3);
    oran_rx_flush(f.rx);
    oran_rx_slot(f.rx, 10, 1, 0);
    auto s = f.stats();
    EXPECT_EQ(s[ORAN_STAT_TYPE1_PLACED], 1u);
    EXPECT_EQ(s[ORAN_STAT_MISSING], 14u);
    EXPECT_EQ(f.dm.nulls, 14);
    EXPECT_EQ(f.dm.done, 1);
    // Past slot: ignored. Three ahead: two skipped, three slots ended.
    oran_rx_slot(f.rx, 10, 0, 0);
    oran_rx_slot(f.rx, 10, 4, 0);
    s = f.stats();
    EXPECT_EQ(s[ORAN_STAT_PAST_SLOT], 1u);
    EXPECT_EQ(s[ORAN_STAT_SKIPPED_SLOTS], 1u);
    EXPECT_EQ(f.dm.done, 4);
    // The ring keeps numbering: a message for 10.4 is the slot being processed.
    f.uplane(10, 4, 0, 0);
    oran_rx_flush(f.rx);
    oran_rx_wait(f.rx);
    EXPECT_EQ(f.stats()[ORAN_STAT_NO_CPLANE], 1u);
}

// Symbols completed by jobs on the pool while their slot starts are handed
// over exactly once.
TEST(OranRx, SymbolCompletingAtSlotStartDeliveredOnce)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 3;
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    struct Count {
        std::atomic<int> calls[14];
    } cnt{};
    for (int round = 0; round < 30; round++) {
        Wire w;
        EcpriConfig ec = port_config("{ud_comp_hdr: 0x91, rtc_id: 0x100}");
        LteOranConfig o = w.config(ec, 9000);
        o.oran_use_pool = 1;
        OranRxConfig rc{RATE_MULT, 0, N_ANT, 0, 4, pool};
        OranRx *rx = oran_rx_new(&rc, &o);
        for (auto &c : cnt.calls)
            c = 0;
        LteInputDemodDesc dd{};
        dd.opaque = &cnt;
        dd.first_sc = -N_PRB * 6;
        dd.n_sc = N_PRB * 12;
        dd.symbol_cb = [](void *op, CFloat *buf, int, int idx) {
            if (buf)
                static_cast<Count *>(op)->calls[idx]++;
        };
        oran_rx_add_demod(rx, &dd, nullptr, nullptr);
        oran_rx_slot(rx, 0, 0, 0);
        oran_rx_send_control(rx, 1, 1); // the next slot
        int P = oran_prb_size(0x91), len = 16 + N_PRB * P;
        std::thread reader([&] {
            for (int symb = 0; symb < 14; symb++) {
                for (int port = 0; port < N_ANT; port++) {
                    uint8_t *m = new uint8_t[len];
                    OranSlotId id{0, 1, 0};
                    oran_write_header(m, ECPRI_MSG_IQ, 0x100 | port, symb, 0, 0, &id, symb);
                    oran_write_uplane_section_hdr(m + 12, 1, 0, N_PRB);
                    oran_compress_prbs(m + 16, nullptr, 0, N_PRB, 0x91);
                    oran_set_payload_size(m, len);
                    oran_rx_message(rx, m, len, ECPRI_MSG_IQ, RxFixture::release, m);
                }
                oran_rx_flush(rx); // jobs run on the pool ...
            }
        });
        if (round % 2)
            usleep(50);
        oran_rx_slot(rx, 0, 1, 0); // ... while the slot they fill starts
        reader.join();
        oran_rx_wait(rx);
        for (int i = 0; i < 14; i++)
            ASSERT_EQ(cnt.calls[i].load(), 1) << "round " << round << " symbol " << i;
        oran_rx_free(rx);
    }
    dsu_thread_pool_free(pool);
}

std::vector<uint32_t>
stats_of(OranRx *rx)
{
    std::vector<uint32_t> s(ORAN_N_STATS);
    oran_rx_get_stats(rx, s.data());
    return s;
}

// A demodulator told of an uplink slot before its control messages leave
// registers its long symbol (PRACH) then, and the request for that slot
// carries it: once per slot cycle, whatever the requests for the slot.
TEST(OranRx, LongSymbolRegisteredWhenItsSlotIsAnnounced)
{
    struct Announcer {
        OranRxDemod *d = nullptr;
        int stream = -1;
        std::vector<std::array<int64_t, 4>> calls; // ts, frame, subframe, slot
        std::vector<int64_t> missing;              // long symbols handed over without data
    } an;
    Wire w;
    EcpriConfig ec = port_config("{ud_comp_hdr: 0x91, rtc_id: 0x100}");
    LteOranConfig o = w.config(ec, 9000);
    OranRxConfig rc{RATE_MULT, 0, N_ANT, 0, 4, nullptr};
    OranRx *rx = oran_rx_new(&rc, &o);
    ASSERT_NE(rx, nullptr);
    LteInputDemodDesc dd{};
    dd.opaque = &an;
    dd.first_sc = -N_PRB * 6;
    dd.n_sc = N_PRB * 12;
    dd.announce_cb = [](void *op, int64_t ts, int frame, int sf, int slot) {
        Announcer *a = static_cast<Announcer *>(op);
        a->calls.push_back({ts, frame, sf, slot});
        oran_rx_add_symbol(a->d, a->stream, ts + 3000, 1, 10 * frame + sf, -419, 839);
    };
    dd.long_symbol_cb = [](void *op, CFloat *buf, int, int64_t value, int, LteInputDemod *) {
        if (!buf)
            static_cast<Announcer *>(op)->missing.push_back(value);
    };
    an.d = oran_rx_add_demod(rx, &dd, nullptr, nullptr);
    an.stream = oran_rx_add_stream(an.d, LTE_IST_PRACH, FS / 1250, N_ANT, 0);

    // Requests messages sent since the last call: (subframe, section type).
    size_t seen = 0;
    auto requests = [&] {
        std::vector<std::pair<int, int>> r;
        for (; seen < w.sent.size(); seen++)
            r.push_back({w.sent[seen][10] >> 4, w.sent[seen][13]});
        return r;
    };
    // Per port: the slot's type 1 section, then the long symbol's type 3.
    const std::vector<std::pair<int, int>> with_prach = {{2, 1}, {2, 3}, {2, 1}, {2, 3}};
    oran_rx_slot(rx, 7, 0, 0);
    oran_rx_send_control(rx, 2, 1); // subframe 7.2
    ASSERT_EQ(an.calls.size(), 1u);
    const int64_t sf_len = FS / 1000; // samples of one subframe, numerology 0
    EXPECT_EQ(an.calls[0], (std::array<int64_t, 4>{2 * sf_len, 7, 2, 0}));
    EXPECT_EQ(requests(), with_prach);
    // The C-plane of the long symbol: start symbol 2 (where sample 3000
    // falls), 70 PRBs.
    EXPECT_EQ(w.sent[1][11] & 0x3F, 2);
    EXPECT_EQ(w.sent[1][23], 70);

    // A second request for the same slot: no second registration.
    oran_rx_send_control(rx, 2, 1);
    EXPECT_EQ(an.calls.size(), 1u);
    EXPECT_EQ(requests(), (std::vector<std::pair<int, int>>{{2, 1}, {2, 1}}));

    // The next slots, then the ring record of 7.2 again, one cycle on (7.6).
    for (int sf = 1; sf <= 4; sf++) {
        oran_rx_slot(rx, 7, sf, 0);
        oran_rx_send_control(rx, 2, 1);
    }
    ASSERT_EQ(an.calls.size(), 5u);
    for (size_t i = 1; i < an.calls.size(); i++)
        EXPECT_EQ(an.calls[i],
                  (std::array<int64_t, 4>{(int64_t)(i + 2) * sf_len, 7, (int)i + 2, 0}));
    auto last = requests();
    ASSERT_EQ(last.size(), 4u * 4);
    const std::vector<std::pair<int, int>> tail(last.end() - 4, last.end());
    EXPECT_EQ(tail, (std::vector<std::pair<int, int>>{{6, 1}, {6, 3}, {6, 1}, {6, 3}}));

    // A long symbol registered for the slot being processed (7.5), whose
    // request has gone: the next request (7.7) does not ask for it with a
    // negative time offset; it ends missing with its slot.
    oran_rx_slot(rx, 7, 5, 0);
    oran_rx_add_symbol(an.d, an.stream, 5 * sf_len + 3000, 1, 999, -419, 839);
    oran_rx_send_control(rx, 2, 1);
    last = requests();
    ASSERT_EQ(last, (std::vector<std::pair<int, int>>{{7, 1}, {7, 3}, {7, 1}, {7, 3}}));
    for (size_t i = 0; i < last.size(); i++) {
        if (last[i].second == 3) {
            EXPECT_EQ(w.sent[w.sent.size() - 4 + i][11] & 0x3F, 2) << "the 7.7 symbol's own";
        }
    }
    // Nothing was answered: each long symbol went to its owner as missing
    // at its slot's end, the late one too.
    oran_rx_slot(rx, 7, 6, 0);
    EXPECT_EQ(an.missing, (std::vector<int64_t>{72, 73, 74, 75, 999}));
    EXPECT_GT(stats_of(rx)[ORAN_STAT_MISSING], 0u);
    oran_rx_free(rx);
}

// An NB-IoT preamble symbol group (3.75 kHz, five symbols) over the
// fronthaul: the request points at the centre of the resource's first
// sub-carrier, which on an NB-IoT carrier lies half a spacing off the
// centre's grid (an odd frequency offset in half sub-carriers, TS 36.211
// 10.1.6.2: (n + 1/2) spacings); the loopback radio unit answers it with its
// UE's tone (start sub-carrier n_init, hopping by one sub-carrier to the
// next group), and the PRBs land in the view's bins from that sub-carrier,
// the same value in each symbol of the group.
TEST(OranFronthaul, NprachGroupAtHalfSubcarrierOffsetAnsweredByTheRadioUnit)
{
    const int n_init = 5, carrier = 1000; // Hz from the port's centre
    Loop lb("{max_pdu_size: 9000, oran_ru: 1, oran_ud_comp_hdr: 0x91, oran_nprach_cell: 7, "
            "oran_nprach_init: " +
            std::to_string(n_init) + ", oran_nprach_offset: " + std::to_string(carrier) +
            ", oran_nprach_period: 40}");
    ASSERT_NE(lb.s, nullptr);
    EcpriConfig ec = port_config("{ud_comp_hdr: 0x91, rtc_id: 0x100}");
    RxPort port;
    EcpriEndpointConfig epc{};
    epc.handler = RxPort::handler;
    epc.opaque = &port;
    epc.batch_size = 16;
    epc.count = 128;
    EcpriEndpoint ep;
    ASSERT_EQ(ecpri_init(&ep, &epc, 9000), 0);
    port.ep = &ep;
    Wire ul;
    ul.drv = lb.s;
    ul.ep = &ep;
    LteOranConfig rxo = ul.config(ec, 9000);
    OranRxConfig rc{RATE_MULT, 0, N_ANT, 0, 4, nullptr};
    OranRx *rx = oran_rx_new(&rc, &rxo);
    ASSERT_NE(rx, nullptr);
    port.rx = rx;
    const int fft = FS / 3750, sc_start = -624, n_symb = 5;
    struct Groups {
        int fft;
        std::map<int64_t, std::vector<CFloat>> got; // by value: n_symb x N_ANT rows
    } g{fft, {}};
    LteInputDemodDesc dd{};
    dd.opaque = &g;
    dd.first_sc = -N_PRB * 6;
    dd.n_sc = N_PRB * 12;
    dd.long_symbol_cb = [](void *o, CFloat *buf, int stride, int64_t value, int, LteInputDemod *) {
        Groups *gr = static_cast<Groups *>(o);
        if (buf)
            gr->got[value].assign(buf, buf + (size_t)5 * N_ANT * stride);
        else
            gr->got[value].clear();
    };
    OranRxDemod *d = oran_rx_add_demod(rx, &dd, nullptr, nullptr);
    const int st = oran_rx_add_stream(d, 2, fft, N_ANT, 0.5f);
    // Format 1: a prefix of 512 samples at 1.92 MHz, groups 3072 apart.
    const int64_t t0 = 512 * RATE_MULT, t1 = t0 + 3072 * RATE_MULT, slot = FS / 1000;
    oran_rx_add_symbol(d, st, t0, n_symb, 0, sc_start, 12);
    oran_rx_add_symbol(d, st, t1, n_symb, 1, sc_start, 12);
    oran_rx_slot(rx, 0, 0, 0);
    for (int sf = 0; sf < 2; sf++) {
        if (sf)
            oran_rx_slot(rx, 0, sf, 0);
        oran_rx_send_control(rx, 0, 1);
        while (ecpri_trx_read(&ep, lb.s, 0) > 0)
            oran_rx_flush(rx);
    }
    oran_rx_slot(rx, 0, 2, 0);
    oran_rx_slot(rx, 0, 3, 0);

    // The requests: per port the slot's type 1, then the group's type 3.
    int n3 = 0;
    for (const auto &m : ul.sent) {
        if (m[13] != 3)
            continue;
        const int sf = m[10] >> 4;
        int freq = (m[28] << 16) | (m[29] << 8) | m[30];
        if (freq & 0x800000)
            freq -= 0x1000000;
        EXPECT_EQ(m[16], 0xCD) << "FFT code 12, 3.75 kHz";
        EXPECT_EQ(m[8] & 0xF, 0) << "filterIndex";
        EXPECT_EQ(m[23], 1) << "12 sub-carriers";
        EXPECT_EQ(m[25] & 0xF, n_symb);
        EXPECT_EQ(freq, 2 * sc_start + 1);
        EXPECT_EQ((m[17] << 8) | m[18], 0) << "cpLength";
        const int64_t start = sf ? t1 - slot : t0;
        EXPECT_EQ((m[14] << 8) | m[15], start * 16 / RATE_MULT);
        n3++;
    }
    EXPECT_EQ(n3, 2 * N_ANT);

    // The tone of each group at n_init, then n_init - 1 (an odd sub-carrier
    // hops down), in every symbol and antenna; its phase is the carrier's at
    // the group's first symbol; nothing elsewhere.
    const int tone[2] = {n_init, n_init - 1};
    const int64_t t[2] = {t0, t1};
    for (int gi = 0; gi < 2; gi++) {
        SCOPED_TRACE(gi);
        ASSERT_EQ(g.got.count(gi), 1u);
        const auto &b = g.got[gi];
        ASSERT_FALSE(b.empty()) << "missing";
        const double cycles =
                (double)((int64_t)carrier * (t[gi] / RATE_MULT) % 1920000) / 1920000.0;
        for (int q = 0; q < n_symb; q++)
            for (int a = 0; a < N_ANT; a++) {
                const CFloat *row = &b[(size_t)(q * N_ANT + a) * fft + fft / 2 + sc_start];
                for (int k = -3; k < 15; k++) {
                    const float mag = std::hypot(row[k].re, row[k].im);
                    if (k != tone[gi]) {
                        EXPECT_EQ(mag, 0.0f) << "symbol " << q << " sub-carrier " << k;
                        continue;
                    }
                    EXPECT_NEAR(mag, 0.5, 0.01);
                    const double ph = std::atan2(row[k].im, row[k].re) / (2 * M_PI) - cycles;
                    EXPECT_NEAR(ph - std::round(ph), 0.0, 0.003);
                }
            }
    }
    uint32_t stats[ORAN_N_STATS];
    oran_rx_get_stats(rx, stats);
    EXPECT_EQ(stats[ORAN_STAT_TYPE3_PLACED], 2u * N_ANT * n_symb);
    EXPECT_EQ(stats[ORAN_STAT_UPLANE_REFUSED], 0u);
    oran_rx_free(rx);
    ecpri_end(&ep);
}

// The radio unit's UE numbers the symbol groups of a preamble from its
// occasion's timing (TS 36.211 10.1.6.1: occasions start nprach-StartTime
// after each frame with n_f mod (period / 10) = 0; format 1 groups are a
// 266.7 us prefix and five 266.7 us symbols long), not from the first
// request it sees: a program that starts late or skips slots asks first for
// a later group. Hops inside the first repetition follow from n_init alone:
// n~(0) = n_init, then +-1, +-6, +-1. A configuration without the occasions
// is refused.
TEST(OranFronthaul, NprachGroupsNumberedFromTheirOccasion)
{
    {
        Loop bad("{oran_ru: 1, oran_nprach_cell: 7}");
        EXPECT_EQ(bad.s, nullptr) << "no oran_nprach_period";
        Loop bad2("{oran_ru: 1, oran_nprach_cell: 7, oran_nprach_period: 240}");
        EXPECT_EQ(bad2.s, nullptr) << "a period that does not divide 256 frames";
        Loop bad3("{oran_ru: 1, oran_nprach_cell: 7, oran_nprach_period: 40, "
                  "oran_nprach_start: 40}");
        EXPECT_EQ(bad3.s, nullptr) << "a start time beyond the period";
    }
    const int n_init = 5;
    Loop lb("{max_pdu_size: 9000, oran_ru: 1, oran_ud_comp_hdr: 0x91, oran_nprach_cell: 7, "
            "oran_nprach_init: 5, oran_nprach_count: 2, oran_nprach_period: 40, "
            "oran_nprach_start: 8, oran_nprach_format: 1}");
    ASSERT_NE(lb.s, nullptr);
    OranCtx ctx;
    oran_init(&ctx, 0, 1, 9000, 1, nullptr, nullptr);
    const int sc_start = -30;
    // The sub-carrier the radio unit's answer carries for the request of
    // the group whose first symbol is at @p t (1.92 MHz samples from frame
    // 0), -1 when it is silent.
    auto tone = [&](int64_t t) {
        const int64_t sf = t / 1920;
        OranSlotId id{(uint16_t)(sf / 10 % 256), (uint8_t)(sf % 10), 0};
        OranSection sec{};
        sec.section_type = 3;
        sec.section_id = 2;
        sec.n_symbol = 5;
        sec.n_prb = 1;
        sec.freq_offset = 2 * sc_start + 1;
        sec.time_offset = (uint16_t)((t - sf * 1920) * 16);
        sec.frame_structure = 0xCD;
        TrxPacketDesc out{};
        if (!trx_alloc_packet(lb.s, 0, &out, 64))
            return -2;
        out.len = oran_build_cplane(&ctx, out.data, &id, &sec);
        TrxPacketDesc *po = &out;
        TrxPacketMeta meta{};
        trx_write_packets(lb.s, &po, 1, 0, &meta);
        std::vector<uint8_t> buf(9000);
        TrxPacketDesc in{};
        in.data = buf.data();
        TrxPacketDesc *pi = &in;
        int found = -1, n = 0;
        while (trx_read_packets(lb.s, &pi, 1, 0, &meta) == 1) {
            n++;
            CFloat v[12];
            oran_decompress_prbs(v, in.data + 16, 1, 0x91);
            for (int k = 0; k < 12; k++)
                if (std::hypot(v[k].re, v[k].im) > 0.25f)
                    found = k;
        }
        return n == 5 ? found : -3;
    };
    // Group i of the occasion starting at ms: its first symbol.
    auto group = [](int64_t ms, int i) { return ms * 1920 + i * 3072 + 512; };
    // Occasion of frame 4 (48 ms), first seen at its third group.
    EXPECT_EQ(tone(group(48, 2)), 10) << "5 -> 4 -> 10";
    EXPECT_EQ(tone(group(48, 3)), 11) << "10 -> 11";
    // The next occasion (frame 8), first seen at its second group.
    EXPECT_EQ(tone(group(88, 1)), n_init - 1);
    // A third occasion: the UE sent two preambles only.
    EXPECT_EQ(tone(group(128, 0)), -1);
    oran_end(&ctx);
}
