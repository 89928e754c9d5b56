// NPRACH over the split 7.2 fronthaul: the NB-IoT uplink demodulator on a
// receive stream fed by a radio unit. The unit here is the test: it answers
// each 3.75 kHz request (section type 3) by transforming, symbol by symbol,
// the time-domain preamble of the test UE transmitter (TS 36.211 10.1.6) at
// the frequencies the request names (its frequency offset counts half
// sub-carriers). The symbol groups must be asked for before their air time,
// in the subframe holding their first symbol, and the preamble is then
// found with its start sub-carrier and delay.
#include "nb_ue_tx.h"

#include "libcutils/stack.h"
#include "libltephy/nb_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"
#include "radio/oran.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace
{

using nb_tx::cd;

constexpr int UD_COMP = 0x91;
constexpr int OCC_SF = 8; // the occasion starts in subframe 8 of frame 0
constexpr int AHEAD = 2;  // slots between a request and its air time
constexpr int N_SUB = 32; // subframes run

struct Request {
    int frame, subframe, symbol, time_offset, n_prb, n_symb, freq, fs;
};

// The radio unit and the demodulator's results.
struct Unit {
    LteInput *in = nullptr;
    std::vector<cd> sig; // the UE's samples at 1.92 MHz from the occasion start
    std::vector<Request> req;
    uint8_t seq = 0;
    static void *alloc(void *, TrxPacketDesc *p, int size)
    {
        p->data = new uint8_t[size];
        return p->data;
    }
    static void release(void *, void *pkt, int)
    {
        delete[] static_cast<uint8_t *>(pkt);
    }
    static void send(void *o, TrxPacketDesc *pkts, int count)
    {
        Unit *u = static_cast<Unit *>(o);
        for (int i = 0; i < count; i++) {
            const uint8_t *c = pkts[i].data;
            if (pkts[i].len >= 32 && c[13] == 3)
                u->answer(c);
            delete[] pkts[i].data;
        }
        lte_input_oran_flush(u->in);
    }
    void answer(const uint8_t *c)
    {
        Request r{};
        r.frame = c[9];
        r.subframe = c[10] >> 4;
        r.symbol = c[11] & 0x3F;
        r.time_offset = (c[14] << 8) | c[15];
        r.fs = c[16];
        r.n_prb = c[23];
        r.n_symb = c[25] & 15;
        r.freq = (c[28] << 16) | (c[29] << 8) | c[30];
        if (r.freq & 0x800000)
            r.freq -= 0x1000000;
        req.push_back(r);
        const int sid = (c[20] << 4) | (c[21] >> 4), n_sc = 12 * r.n_prb;
        // First sample of the group's first symbol, from the occasion start.
        const long t0 = (long)(r.frame * 10 + r.subframe - OCC_SF) * 1920 + r.time_offset / 16;
        const int P = oran_prb_size(UD_COMP), len = 16 + r.n_prb * P;
        for (int q = 0; q < r.n_symb; q++) {
            // Sub-carrier j of the section at (freq / 2 + j) x 3.75 kHz: a
            // 512-point transform of the symbol at those frequencies.
            std::vector<CFloat> v((size_t)n_sc);
            for (int j = 0; j < n_sc; j++) {
                const double k = r.freq / 2.0 + j;
                cd acc = 0.0;
                for (int m = 0; m < 512; m++) {
                    const long n = t0 + 512L * q + m;
                    if (n >= 0 && n < (long)sig.size())
                        acc += sig[(size_t)n] * std::polar(1.0, -2 * M_PI * k * m / 512.0);
                }
                v[(size_t)j] = CFloat{(float)acc.real(), (float)acc.imag()};
            }
            uint8_t *m = new uint8_t[len];
            OranSlotId id{c[9], c[10] >> 4, ((c[10] & 15) << 2) | (c[11] >> 6)};
            oran_write_header(m, ECPRI_MSG_IQ, (c[4] << 8) | c[5], seq++, 0, 0, &id, r.symbol + q);
            oran_write_uplane_section_hdr(m + 12, sid, 0, r.n_prb);
            oran_compress_prbs(m + 16, v.data(), 0, r.n_prb, UD_COMP);
            oran_set_payload_size(m, len);
            lte_input_oran_rx(in, m, len, ECPRI_MSG_IQ, release, m);
        }
    }
};

struct Rig {
    Unit u;
    LteInput *in = nullptr;
    LteNbUlDemod *d = nullptr;
    std::vector<NbUlResultSlot> sf;
    std::vector<std::vector<NbNprachDetection>> det;
    std::vector<NbNprachDetection> found;
    size_t next = 0;

    ~Rig()
    {
        if (in)
            lte_input_stop(in);
        if (d)
            lte_nbul_demod_end(d);
        if (in)
            lte_input_end(in);
    }
    bool create(int n_id)
    {
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.rate_mult = 1;
        ic.sample_rate = 1920000;
        ic.n_ant = 1;
        ic.slot_fifo_count = 4;
        ic.s72_enabled = 1;
        ic.oran.ecpri.ud_comp_hdr = UD_COMP;
        memset(ic.oran.ecpri.ul_port_map, 0xFF, 16);
        memset(ic.oran.ecpri.ul_port_rev, 0xFF, 16);
        memset(ic.oran.ecpri.prach_port_map, 0xFF, 16);
        memset(ic.oran.ecpri.prach_port_rev, 0xFF, 16);
        ic.oran.ecpri.ul_port_map[0] = ic.oran.ecpri.ul_port_rev[0] = 0;
        ic.oran.max_pdu_size = 9000;
        ic.oran.alloc_packet = Unit::alloc;
        ic.oran.send_packets = Unit::send;
        ic.oran.opaque = &u;
        in = lte_input_create_async(&ic);
        if (!in)
            return false;
        u.in = in;
        LteNbUlDemodConfig cfg;
        lte_nbul_demod_config_init(&cfg);
        cfg.n_id_ncell = n_id;
        cfg.n_nprach = 1;
        LteNbNprachResource &r = cfg.nprach[0];
        r.format = 1;
        r.period = 80;
        r.start = OCC_SF;
        r.n_rep = 2;
        r.n_sc = 12;
        r.sc_offset = 0;
        d = lte_nbul_demod_init(in, &ic, &cfg);
        return d != nullptr;
    }
    static void on_done(void *opaque, int, int, int64_t)
    {
        Rig *r = static_cast<Rig *>(opaque);
        NbUlResultSlot &x = r->sf[r->next - 1];
        for (int i = 0; i < x.n_nprach; i++)
            r->found.push_back(x.nprach[i]);
        if (r->next < r->sf.size())
            lte_nbul_demod_subframe_start(r->d, &r->sf[r->next++]);
    }
    // Frame 0 from subframe 0: each subframe's request leaves AHEAD slots
    // before its air time, then the slot tick ends the subframe before.
    void run()
    {
        sf.resize(N_SUB);
        det.assign(N_SUB, std::vector<NbNprachDetection>(NB_NPRACH_MAX_DET));
        for (int t = 0; t < N_SUB; t++) {
            sf[t] = NbUlResultSlot{};
            sf[t].subframe = (uint8_t)(t % 10);
            sf[t].nprach = det[t].data();
            sf[t].nprach_capacity = NB_NPRACH_MAX_DET;
            sf[t].done = on_done;
            sf[t].done_opaque = this;
        }
        lte_nbul_demod_set_subframe(d, 0, 0);
        lte_nbul_demod_subframe_start(d, &sf[next++]);
        lte_input_oran_slot(in, 0, 0, 0);
        for (int n = 0; n < AHEAD; n++)
            lte_input_oran_send_control(in, n, 1);
        for (int t = 0; t + 1 < N_SUB; t++) {
            lte_input_oran_send_control(in, AHEAD, 1);
            lte_input_oran_slot(in, (t + 1) / 10, (t + 1) % 10, 0);
        }
    }
};

class NbNprachS72 : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

TEST_F(NbNprachS72, GroupsRequestedBeforeTheirAirTimeAndDetected)
{
    struct Case {
        int n_id, n_init, delay;
    } cases[] = {{7, 5, 0}, {301, 10, 37}, {0, 0, 250}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "N_ID " << k.n_id << " n_init " << k.n_init << " delay " << k.delay);
        Rig rig;
        ASSERT_TRUE(rig.create(k.n_id));
        nb_tx::Nprach p;
        p.n_id = k.n_id;
        p.format = 1;
        p.n_rep = 2;
        p.n_init = k.n_init;
        rig.u.sig = nb_tx::nprach_signal(p, k.delay, 0.5 / 512.0);
        rig.run();

        // Group g of format 1: prefix of 512 samples at 1.92 MHz, groups of
        // 3072; its first symbol at 512 + 3072 g from the occasion start, in
        // the request of the subframe holding it, with the time offset
        // (1/30.72 MHz) and LTE symbol (138, then 137 samples) there. The
        // section's first sub-carrier is the carrier's j = 0, at (0 + 1/2 - 24)
        // x 3.75 kHz from the centre: -47 half sub-carriers.
        ASSERT_EQ(rig.u.req.size(), 8u);
        for (int g = 0; g < 8; g++) {
            const Request &r = rig.u.req[(size_t)g];
            const int t = OCC_SF * 1920 + 512 + 3072 * g;
            EXPECT_EQ(r.frame * 10 + r.subframe, t / 1920) << g;
            EXPECT_EQ(r.time_offset, (t % 1920) * 16) << g;
            int symb = 0;
            for (int pos = 0; symb < 14; symb++) {
                pos += symb % 7 == 0 ? 138 : 137;
                if (t % 1920 < pos)
                    break;
            }
            EXPECT_EQ(r.symbol, symb) << g;
            EXPECT_EQ(r.n_symb, 5);
            EXPECT_EQ(r.n_prb, 1);
            EXPECT_EQ(r.fs, 0xCD) << "FFT code 12, 3.75 kHz";
            EXPECT_EQ(r.freq, -47);
        }
        ASSERT_EQ(rig.found.size(), 1u);
        const NbNprachDetection &dd = rig.found[0];
        EXPECT_EQ(dd.n_init, k.n_init);
        EXPECT_EQ(dd.ta, k.delay);
        EXPECT_EQ(dd.frame, 0);
        EXPECT_EQ(dd.subframe, OCC_SF);
        EXPECT_GT(dd.snr, 10.0f);
    }
}

} // namespace
