// NPRACH and 3.75 kHz NPUSCH over the split 7.2 fronthaul: the NB-IoT
// uplink demodulator on a receive stream fed by a radio unit. The unit here
// is the test: it answers each 3.75 kHz request (section type 3) by
// transforming, symbol by symbol, the time-domain signal of the test UE
// transmitter (TS 36.211 10.1.6 preambles, 10.1.5 3.75 kHz slots) at the
// frequencies the request names (its frequency offset counts half
// sub-carriers). The symbols must be asked for before their air time, in
// the subframe holding their first sample: the preamble is then found with
// its start sub-carrier and delay, and the NPUSCH decoded.
#include "nb_ue_tx.h"

#include "libcutils/stack.h"
#include "libltephy/nb_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"
#include "radio/oran.h"

#include <cstring>
#include <string>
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
    std::vector<cd> sig; // the UE's samples at 1.92 MHz from subframe origin
    int origin = OCC_SF;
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
        // First sample of the request's first symbol, from the signal's start.
        const long t0 = (long)(r.frame * 10 + r.subframe - origin) * 1920 + r.time_offset / 16;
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
    std::vector<std::vector<NbNpuschRxEntry>> npusch; // the MAC's list of each subframe
    int n_sub = N_SUB;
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
    // With npusch375 set, the carrier has no NPRACH resource and may
    // receive 3.75 kHz NPUSCH; else it has one NPRACH resource and no
    // 3.75 kHz NPUSCH.
    bool create(int n_id, int npusch375 = 0)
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
        cfg.npusch375 = (uint8_t)npusch375;
        cfg.n_nprach = npusch375 ? 0 : 1;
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
        sf.resize(n_sub);
        det.assign(n_sub, std::vector<NbNprachDetection>(NB_NPRACH_MAX_DET));
        npusch.resize(n_sub);
        for (int t = 0; t < n_sub; t++) {
            sf[t] = NbUlResultSlot{};
            sf[t].subframe = (uint8_t)(t % 10);
            sf[t].nprach = det[t].data();
            sf[t].nprach_capacity = NB_NPRACH_MAX_DET;
            sf[t].npusch = npusch[t].data();
            sf[t].n_npusch = (int)npusch[t].size();
            sf[t].npusch_capacity = (int)npusch[t].size();
            sf[t].done = on_done;
            sf[t].done_opaque = this;
        }
        lte_nbul_demod_set_subframe(d, 0, 0);
        lte_nbul_demod_subframe_start(d, &sf[next++]);
        lte_input_oran_slot(in, 0, 0, 0);
        for (int n = 0; n < AHEAD; n++)
            lte_input_oran_send_control(in, n, 1);
        for (int t = 0; t + 1 < n_sub; t++) {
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


// 3.75 kHz NPUSCH over split 7.2: the slots begin on even subframes and are
// requested when those are announced, before the MAC has handed over the
// subframe's list (it comes when the subframe before ends). Every slot of
// the transmission is asked for, symbol by symbol, and the block is decoded.
struct Desc {
    NbNpuschDesc *d = lte_nbul_demod_npusch_alloc(nullptr);
    ~Desc()
    {
        if (d)
            lte_nbul_demod_npusch_decref(d);
    }
};

struct Npusch375Case {
    int format2, i_sc, qm, n_ru, rep, tb_bytes, ack, start_sf;
};

// Runs one transmission of the test UE; returns the entry holding the
// results (null when none was written) and the data decoded into data.
const NbNpuschRxEntry *
run_npusch375(Rig &rig, const Npusch375Case &c, nb_tx::Npusch &p, std::vector<uint8_t> &data,
              NbNpuschDesc *desc)
{
    p.n_id = 58;
    p.scs375 = 1;
    p.format2 = c.format2;
    p.i_sc = c.i_sc;
    p.qm = c.qm;
    p.n_ru = c.n_ru;
    p.rep = c.rep;
    p.ack = c.ack;
    p.start_f = c.start_sf / 10;
    p.start_sf = c.start_sf % 10;
    for (int i = 0; i < c.tb_bytes; i++)
        p.tb.push_back((uint8_t)(c.i_sc * 31 + 7 * i + 3));
    std::vector<nb_tx::Grid> slots = nb_tx::build(p, {});
    const int n_sf = 2 * (int)slots.size();
    rig.u.origin = c.start_sf;
    rig.u.sig = nb_tx::to_time375(slots, 1.0 / 512.0);
    rig.n_sub = c.start_sf + n_sf + 2;
    rig.npusch.assign(rig.n_sub, {});
    data.assign(p.tb.size() + 3, 0);
    for (int t = 0; t < n_sf; t++) {
        NbNpuschRxEntry x{};
        x.npusch = desc;
        x.continuation = t > 0;
        x.harq_ack = p.format2;
        x.n_sc_ru_idx = 0;
        x.first_sc = (uint8_t)p.i_sc;
        x.scs_15k = 0;
        x.n_ru = (uint8_t)p.n_ru;
        x.n_rep = (uint8_t)p.rep;
        x.mod = p.qm == 2 ? 1 : 0;
        x.rnti = (uint16_t)p.rnti;
        x.tb_len = (int)p.tb.size();
        x.data = t + 1 == n_sf ? data.data() : nullptr;
        rig.npusch[(size_t)(c.start_sf + t)].push_back(x);
    }
    rig.run();
    const NbNpuschRxEntry *r = nullptr;
    for (int t = 0; t < n_sf; t++)
        for (const NbNpuschRxEntry &x : rig.npusch[(size_t)(c.start_sf + t)])
            if (x.done)
                r = &x;
    return r;
}

TEST_F(NbNprachS72, Npusch375SlotsRequestedAtTheirAnnounceAndDecoded)
{
    const Npusch375Case cases[] = {{0, 0, 1, 1, 1, 2, 0, 2},
                                   {0, 47, 2, 1, 2, 5, 0, 4},
                                   {1, 33, 1, 1, 2, 0, 1, 0},
                                   {1, 3, 1, 1, 1, 0, 0, 6}};
    for (const Npusch375Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format2 " << c.format2 << " i_sc " << c.i_sc
                                        << " start " << c.start_sf);
        Desc hold; // released after the rig
        Rig rig;
        ASSERT_TRUE(rig.create(58, 1));
        NbNpuschDesc *desc = hold.d;
        ASSERT_NE(desc, nullptr);
        nb_tx::Npusch p;
        std::vector<uint8_t> data;
        const NbNpuschRxEntry *r = run_npusch375(rig, c, p, data, desc);
        ASSERT_NE(r, nullptr);
        if (c.format2) {
            EXPECT_EQ(r->dtx, 0);
            EXPECT_EQ(r->ack, c.ack);
        } else {
            EXPECT_EQ(r->crc_ok, 1);
            for (size_t i = 0; i < p.tb.size(); i++)
                ASSERT_EQ(data[i], p.tb[i]) << i;
        }
        // Each even subframe's slot: symbol l at 528 l + 16 samples (1.92 MHz)
        // from its start, one request each, in the subframe holding its
        // first sample, over the carrier's 48 sub-carriers (4 PRBs from -47
        // half sub-carriers).
        const int n_slots = (rig.n_sub + 1) / 2;
        for (int k = 0; k < n_slots; k++)
            for (int l = 0; l < 7; l++) {
                const int t = 2 * k * 1920 + 528 * l + 16;
                int hits = 0;
                for (const Request &q : rig.u.req)
                    if (q.frame * 10 + q.subframe == t / 1920 && q.time_offset == (t % 1920) * 16) {
                        hits++;
                        EXPECT_EQ(q.n_symb, 1);
                        EXPECT_EQ(q.n_prb, 4);
                        EXPECT_EQ(q.freq, -47);
                        EXPECT_EQ(q.fs, 0xCD);
                    }
                EXPECT_EQ(hits, 1) << "slot " << k << " symbol " << l;
            }
    }
}

TEST_F(NbNprachS72, Npusch375RefusedOffTheSlotGridOrWithoutRequests)
{
    // Starting on an odd subframe: its slots straddle two requested slots.
    // On a carrier that does not request 3.75 kHz slots: nothing comes.
    struct Case {
        int npusch375, start_sf;
        const char *line;
    } cases[] = {{1, 3, "different slot phase"}, {0, 2, "not enabled on this carrier"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        Desc hold; // released after the rig
        Rig rig;
        ASSERT_TRUE(rig.create(58, k.npusch375));
        NbNpuschDesc *desc = hold.d;
        ASSERT_NE(desc, nullptr);
        nb_tx::Npusch p;
        std::vector<uint8_t> data;
        testing::internal::CaptureStderr();
        const NbNpuschRxEntry *r =
                run_npusch375(rig, {1, 3, 1, 1, 1, 0, 1, k.start_sf}, p, data, desc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(desc->valid, 0);
        EXPECT_NE(err.find(k.line), std::string::npos) << err;
        // Without 3.75 kHz NPUSCH only the NPRACH groups (5 symbols) are asked for.
        for (const Request &q : rig.u.req) {
            EXPECT_EQ(q.n_symb, k.npusch375 ? q.n_symb : 5);
        }
    }
}

} // namespace
