// NB-IoT uplink demodulator: NPUSCH formats 1 and 2 synthesised by the
// test UE transmitter (TS 36.211 clause 10.1), pushed as time samples through
// a real receive stream, decoded bit-exactly without noise and over a short
// AWGN sweep; repetitions with HARQ combining, timing estimate, SRS symbol,
// the disabled switch and the refusals.
#include "libltephy/nb_ul_demod.h"

#include "nb_ue_tx.h"
#include "test_util.h"

#include "libcutils/stack.h"
#include "libltephy/phy_lib.h"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

using nb_tx::cd;

bool load_multi_tone_tables();

class NbUlDemodTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        load_multi_tone_tables();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

std::vector<std::vector<int>>
phi12_table()
{
    return nb_tx::read_phi12(std::string(NORVEX_TEST_DATA_DIR) + "/lte_ul_rs_phi_12.txt");
}

// A receive stream at 1.92 MHz with the demodulator on it; subframe
// descriptions are attached from the completion callback, as the cell does.
struct Rig {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteNbUlDemod *d = nullptr;
    LteNbUlDemodConfig cfg;
    std::deque<NbUlResultSlot *> pending;
    std::vector<std::pair<int, int>> done_at;
    int n_ant = 1;
    // Symbols the stream transformed for us, and those it skipped (NULL).
    int sym_full = 0, sym_null = 0;

    Rig()
    {
        lte_nbul_demod_config_init(&cfg);
    }
    bool open(int ant = 1)
    {
        n_ant = ant;
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = 1920000;
        in_cfg.rate_mult = 1;
        in_cfg.n_ant = ant;
        in_cfg.symbol_hook = count_symbol;
        in_cfg.symbol_hook_opaque = this;
        in = lte_input_init1(&in_cfg);
        if (!in)
            return false;
        d = lte_nbul_demod_init(in, &in_cfg, &cfg);
        return d != nullptr;
    }
    ~Rig()
    {
        if (d)
            lte_nbul_demod_end(d);
        if (in)
            lte_input_end(in);
    }
    static void count_symbol(void *opaque, const CFloat *buf, int, int)
    {
        Rig *r = static_cast<Rig *>(opaque);
        (buf ? r->sym_full : r->sym_null)++;
    }
    static void on_done(void *opaque, int frame, int subframe, int64_t)
    {
        Rig *r = static_cast<Rig *>(opaque);
        r->done_at.emplace_back(frame, subframe);
        r->attach_next();
    }
    void attach_next()
    {
        if (pending.empty())
            return;
        NbUlResultSlot *x = pending.front();
        pending.pop_front();
        lte_nbul_demod_subframe_start(d, x);
    }
    // Pushes every subframe of @p sig (1920 samples each, per antenna) plus
    // two silent subframes that flush the last one.
    void push(const std::vector<std::vector<cd>> &sig)
    {
        attach_next();
        size_t len = sig[0].size() + 2 * 1920;
        std::vector<std::vector<CFloat>> buf(n_ant, std::vector<CFloat>(len, CFloat{0, 0}));
        for (int a = 0; a < n_ant; a++)
            for (size_t i = 0; i < sig[a].size(); i++)
                buf[a][i] = CFloat{(float)sig[a][i].real(), (float)sig[a][i].imag()};
        for (size_t off = 0; off < len; off += 960) {
            const CFloat *p[NB_UL_MAX_ANT];
            for (int a = 0; a < n_ant; a++)
                p[a] = buf[a].data() + off;
            lte_input_push_samples(in, p, 960);
        }
        lte_input_stop(in);
    }
};

// Subframe descriptions of one NPUSCH transmission of n_sf subframes.
struct Tx {
    std::vector<NbUlResultSlot> sf;
    std::vector<NbNpuschRxEntry> e;
    NbNpuschDesc *desc = nullptr;
    std::vector<uint8_t> data;
    Tx(const nb_tx::Npusch &p, int n_sf, Rig &rig)
    {
        desc = lte_nbul_demod_npusch_alloc(nullptr);
        sf.resize(n_sf);
        e.resize(n_sf);
        data.resize(p.tb.size() + 3);
        for (int t = 0; t < n_sf; t++) {
            NbNpuschRxEntry &x = e[t];
            x = NbNpuschRxEntry{};
            x.npusch = desc;
            x.continuation = t > 0;
            x.harq_ack = p.format2;
            x.n_sc_ru_idx = p.n_sc == 1 ? 0 : 3;
            x.first_sc = (uint8_t)p.i_sc;
            x.scs_15k = (uint8_t)!p.scs375;
            x.n_ru = (uint8_t)p.n_ru;
            x.n_rep = (uint8_t)p.rep;
            x.mod = p.qm == 2 ? 1 : 0;
            x.rnti = (uint16_t)p.rnti;
            x.rv = (uint8_t)p.rv;
            x.tb_len = (int)p.tb.size();
            x.data = data.data();
            NbUlResultSlot &s = sf[t];
            s = NbUlResultSlot{};
            s.subframe = (uint8_t)((p.start_sf + t) % 10);
            s.n_npusch = 1;
            s.npusch = &x;
            s.npusch_capacity = 1;
            s.done = Rig::on_done;
            s.done_opaque = &rig;
            rig.pending.push_back(&s);
        }
    }
    ~Tx()
    {
        lte_nbul_demod_npusch_decref(desc);
    }
    // The entry that carries the results, or null.
    const NbNpuschRxEntry *result() const
    {
        const NbNpuschRxEntry *r = nullptr;
        for (const NbNpuschRxEntry &x : e)
            if (x.done)
                r = &x;
        return r;
    }
};

std::vector<uint8_t>
make_tb(int bytes, int seed)
{
    std::vector<uint8_t> tb(bytes);
    for (int i = 0; i < bytes; i++)
        tb[i] = (uint8_t)(seed * 31 + 7 * i + 3);
    return tb;
}

// Time signal of every subframe with AWGN of the given SNR per RE (dB; a
// huge value: none), a delay in samples and a phase.
std::vector<std::vector<cd>>
channel(const std::vector<nb_tx::Grid> &grids, int n_ant, double snr_db, int delay, int seed)
{
    std::vector<std::vector<cd>> out(n_ant);
    std::mt19937 rng(seed);
    // Each RE has unit energy; the time signal of one tone has power 1/128^2
    // per sample of the 128-point transform, so noise per sample sigma^2 =
    // 1 / 128 / snr keeps the per-RE SNR.
    double amp = 1.0 / 128.0;
    double sigma =
            snr_db > 200 ? 0.0 : std::sqrt(amp * amp * 128.0 / std::pow(10.0, snr_db / 10.0) / 2.0);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int a = 0; a < n_ant; a++) {
        std::vector<cd> s(delay, 0.0);
        cd rot = std::polar(1.0, 0.7 + 1.3 * a);
        for (const nb_tx::Grid &gr : grids) {
            std::vector<cd> t = nb_tx::to_time(gr, amp);
            for (cd v : t)
                s.push_back(v * rot);
        }
        s.resize(1920 * grids.size());
        if (sigma > 0)
            for (cd &v : s)
                v += cd(sigma * g(rng), sigma * g(rng));
        out[a] = s;
    }
    return out;
}

struct F1Case {
    int n_sc, i_sc, qm, n_ru, rep, tb_bytes, n_ant;
};

TEST_F(NbUlDemodTest, Format1DecodesBitExactWithoutNoise)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    F1Case cases[] = {
            {1, 0, 1, 2, 1, 4, 1},   // pi/2-BPSK, two RUs
            {1, 11, 2, 1, 2, 5, 2},  // pi/4-QPSK, two repetitions, two antennas
            {1, 5, 1, 1, 4, 2, 1},   // four repetitions combined
            {12, 0, 2, 1, 1, 11, 1}, // 12 tones
            {12, 0, 2, 3, 2, 40, 2}, // three RUs, M = 1, two blocks
            {12, 0, 2, 1, 16, 9, 1}, // M = 4, four blocks
    };
    for (const F1Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 201;
        ASSERT_TRUE(rig.open(c.n_ant));
        nb_tx::Npusch p;
        p.n_id = 201;
        p.n_sc = c.n_sc;
        p.i_sc = c.i_sc;
        p.qm = c.qm;
        p.n_ru = c.n_ru;
        p.rep = c.rep;
        p.tb = make_tb(c.tb_bytes, c.n_ru + c.rep);
        p.rv = 0;
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        lte_nbul_demod_set_subframe(rig.d, 0, 0);
        Tx tx(p, (int)grids.size(), rig);
        rig.push(channel(grids, c.n_ant, 300, 0, 1));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr) << c.n_sc << " " << c.rep;
        EXPECT_EQ(r, &tx.e.back()) << "results on the last subframe";
        EXPECT_EQ(r->crc_ok, 1) << c.n_sc << " " << c.n_ru << " " << c.rep;
        for (size_t i = 0; i < p.tb.size(); i++)
            ASSERT_EQ(tx.data[i], p.tb[i]) << i;
        EXPECT_GT(r->snr, 30.0f);
        EXPECT_EQ(tx.desc->rep_num, tx.desc->n_rep);
        if (c.n_sc == 12) {
            EXPECT_EQ(tx.desc->n_rep, c.rep / std::min((c.rep + 1) / 2, 4));
        }
        EXPECT_EQ((int)rig.done_at.size(), (int)grids.size() + 0) << "one completion per subframe";
    }
}

// TS 36.211 Tables 10.1.4.1.2-1 / -2 from the test data (rows of u, phi).
bool
load_multi_tone_tables()
{
    auto read = [](const char *name, size_t cols) {
        std::vector<std::vector<int>> t;
        std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/" + name);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream is(line);
            int u;
            is >> u;
            std::vector<int> row(cols);
            for (int &v : row)
                is >> v;
            t.push_back(row);
        }
        return t;
    };
    nb_tx::mt_tables().phi3 = read("nbiot_ul_rs_phi_3tone.txt", 3);
    nb_tx::mt_tables().phi6 = read("nbiot_ul_rs_phi_6tone.txt", 6);
    nb_tx::mt_tables().w = read("nbiot_ul_rs_w_single_tone.txt", 16);
    if (nb_tx::mt_tables().w.size() != 16)
        nb_tx::mt_tables().w.clear();
    return nb_tx::mt_tables().phi3.size() == 12 && nb_tx::mt_tables().phi6.size() == 14;
}

TEST_F(NbUlDemodTest, ThreeAndSixTones)
{
    if (!load_multi_tone_tables())
        NORVEX_SKIP("nbiot_ul_rs_phi_3tone/6tone.txt (TS 36.211 Tables 10.1.4.1.2-1/-2) missing");
    struct Case {
        int n_sc, i_sc, n_ru, rep, cs, base_seq, hopping, tb_bytes;
        double snr_db;
    } cases[] = {
            {3, 0, 1, 1, 0, -1, 0, 5, 300}, {3, 9, 2, 2, 2, 7, 0, 12, 300},
            {6, 6, 1, 1, 3, -1, 0, 9, 300}, {6, 0, 2, 4, 1, 13, 0, 20, 300},
            {3, 3, 1, 1, 1, -1, 1, 4, 300}, {6, 0, 1, 1, 0, -1, 1, 6, 300},
            {3, 6, 1, 2, 0, -1, 0, 4, 4.0}, {6, 6, 1, 2, 2, -1, 0, 6, 4.0},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 419;
        rig.cfg.group_hopping = (uint8_t)c.hopping;
        if (c.n_sc == 3) {
            rig.cfg.cyclic_shift3 = (uint8_t)c.cs;
            rig.cfg.base_seq3 = (int8_t)c.base_seq;
        } else {
            rig.cfg.cyclic_shift6 = (uint8_t)c.cs;
            rig.cfg.base_seq6 = (int8_t)c.base_seq;
        }
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 419;
        p.n_sc = c.n_sc;
        p.i_sc = c.i_sc;
        p.qm = 2;
        p.n_ru = c.n_ru;
        p.rep = c.rep;
        p.cs = c.cs;
        p.base_seq = c.base_seq;
        p.hopping = c.hopping;
        p.tb = make_tb(c.tb_bytes, c.i_sc);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, {});
        ASSERT_EQ((int)grids.size(), (c.n_sc == 3 ? 4 : 2) * c.n_ru * c.rep);
        Tx tx(p, (int)grids.size(), rig);
        for (NbNpuschRxEntry &x : tx.e)
            x.n_sc_ru_idx = c.n_sc == 3 ? 1 : 2;
        rig.push(channel(grids, 1, c.snr_db, 1, 5));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr) << c.n_sc;
        EXPECT_EQ(r, &tx.e.back());
        EXPECT_EQ(r->crc_ok, 1) << c.n_sc << " i_sc " << c.i_sc << " cs " << c.cs;
        for (size_t i = 0; i < p.tb.size() && r->crc_ok; i++)
            ASSERT_EQ(tx.data[i], p.tb[i]);
        if (c.snr_db > 200) {
            EXPECT_TRUE(r->ta_valid);
            EXPECT_NEAR(r->ta, 1.0, 0.3);
        }
    }
}

TEST_F(NbUlDemodTest, GroupHopping)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    struct Case {
        int n_sc, qm, rep, n_id;
    } cases[] = {{1, 2, 1, 100}, {12, 2, 4, 487}};
    for (const Case &c : cases) {
        for (int hop : {1, 0}) {
            // The receiver hops; a 12-tone transmitter that does not is not received.
            Rig rig;
            rig.cfg.n_id_ncell = (uint16_t)c.n_id;
            rig.cfg.group_hopping = 1;
            ASSERT_TRUE(rig.open(1));
            nb_tx::Npusch p;
            p.n_id = c.n_id;
            p.n_sc = c.n_sc;
            p.qm = c.qm;
            p.rep = c.rep;
            p.hopping = hop;
            p.start_f = 1;
            p.start_sf = 6;
            p.tb = make_tb(3, c.n_id);
            std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
            lte_nbul_demod_set_subframe(rig.d, 1, 6);
            Tx tx(p, (int)grids.size(), rig);
            rig.push(channel(grids, 1, 300, 0, 1));
            const NbNpuschRxEntry *r = tx.result();
            ASSERT_NE(r, nullptr);
            // (A single tone without noise may survive a wrong Hadamard row:
            // only the 12-tone case is checked for the refusal.)
            if (hop == 1 || c.n_sc == 12) {
                EXPECT_EQ(r->crc_ok != 0, hop == 1) << c.n_sc << " hop " << hop;
            }
        }
    }
}

TEST_F(NbUlDemodTest, SrsSubframesDropTheLastSymbol)
{
    // In-band carrier with LTE SRS in every subframe (srs-SubframeConfig 0):
    // the last symbol belongs to the SRS; here it carries a strong inverted
    // copy of the data. With the SRS subframes known the receiver leaves it
    // out and decodes at a modest SNR; told to ignore them (the per-UE
    // override) it does not (checked with 12 tones, where the margin is wide).
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    struct Case {
        int n_sc, qm, override_srs;
        double snr_db;
    } cases[] = {{12, 2, 0, 5.0}, {12, 2, 1, 5.0}, {1, 2, 0, 6.0}};
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 12;
        rig.cfg.srs_present = 1;
        rig.cfg.srs_sf_config = 0;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 12;
        p.n_sc = c.n_sc;
        p.qm = c.qm;
        p.i_sc = c.n_sc == 1 ? 4 : 0;
        p.tb = make_tb(c.n_sc == 1 ? 2 : 8, 4);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        for (nb_tx::Grid &g : grids)
            for (int k = 0; k < 12; k++)
                g[13 * 12 + k] *= -20.0;
        Tx tx(p, (int)grids.size(), rig);
        for (NbNpuschRxEntry &x : tx.e)
            x.ue_option = (uint8_t)c.override_srs;
        rig.push(channel(grids, 1, c.snr_db, 0, 9));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->crc_ok != 0, !c.override_srs) << c.n_sc << " " << c.override_srs;
    }
}

TEST_F(NbUlDemodTest, Format1OverAwgnAndTiming)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    struct Case {
        int n_sc, qm, rep;
        double snr_db;
        int delay;
        bool ok;
    } cases[] = {
            {1, 1, 1, 6.0, 0, true},   {1, 2, 2, 6.0, 0, true},  {12, 2, 1, 10.0, 0, true},
            {12, 2, 2, 25.0, 3, true}, {12, 2, 4, 3.0, 0, true}, {12, 2, 1, -15.0, 0, false},
    };
    int seed = 3;
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 9;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 9;
        p.n_sc = c.n_sc;
        p.qm = c.qm;
        p.rep = c.rep;
        p.tb = make_tb(c.n_sc == 1 ? 2 : 6, seed);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        lte_nbul_demod_set_subframe(rig.d, 0, 0);
        Tx tx(p, (int)grids.size(), rig);
        rig.push(channel(grids, 1, c.snr_db, c.delay, seed++));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->crc_ok != 0, c.ok) << c.n_sc << " " << c.snr_db;
        if (c.ok) {
            EXPECT_NEAR(r->snr, c.snr_db, 4.0) << c.n_sc << " " << c.snr_db;
            if (c.n_sc == 12 && c.snr_db > 20) {
                EXPECT_TRUE(r->ta_valid);
                EXPECT_NEAR(r->ta, c.delay, 0.5);
            }
        }
    }
}

TEST_F(NbUlDemodTest, Format2AckNackAndDtx)
{
    struct Case {
        int ack, rep;
        bool send;
        double snr_db;
    } cases[] = {{1, 1, true, 300}, {0, 1, true, 300},  {1, 4, true, 0.0},
                 {0, 2, true, 3.0}, {0, 1, false, 300}, {0, 4, false, 0.0}};
    int seed = 11;
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 330;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 330;
        p.format2 = 1;
        p.i_sc = 7;
        p.rep = c.rep;
        p.ack = c.ack;
        p.start_f = 5;
        p.start_sf = 3;
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, {});
        ASSERT_EQ((int)grids.size(), 2 * c.rep);
        if (!c.send)
            for (nb_tx::Grid &g : grids)
                std::fill(g.begin(), g.end(), 0.0);
        lte_nbul_demod_set_subframe(rig.d, 5, 3);
        Tx tx(p, (int)grids.size(), rig);
        std::vector<std::vector<cd>> sig = channel(grids, 1, c.snr_db, 0, seed++);
        if (!c.send) {
            // Noise alone: a level that the signal would have at 0 dB.
            std::mt19937 rng(seed);
            std::normal_distribution<double> g(0.0, std::sqrt(1.0 / 128.0 / 128.0 / 2.0 * 128.0));
            for (cd &v : sig[0])
                v = cd(g(rng), g(rng));
        }
        rig.push(sig);
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->dtx != 0, !c.send) << c.ack << " " << c.rep << " " << c.send;
        if (c.send) {
            EXPECT_EQ(r->ack, c.ack);
        }
        EXPECT_EQ(rig.done_at.front(), std::make_pair(5, 3));
    }
}

// Time signal of 3.75 kHz slots with AWGN (per-RE SNR) on every antenna.
std::vector<std::vector<cd>>
channel375(const std::vector<nb_tx::Grid> &slots, int n_ant, double snr_db, int seed)
{
    const double amp = 1.0 / 512.0;
    std::vector<cd> t = nb_tx::to_time375(slots, amp);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    double sigma =
            snr_db > 200 ? 0.0 : std::sqrt(amp * amp * 512.0 / std::pow(10.0, snr_db / 10.0) / 2.0);
    std::vector<std::vector<cd>> out(n_ant, t);
    for (int a = 0; a < n_ant; a++)
        for (cd &v : out[a])
            v = v * std::polar(1.0, 0.3 + a) + cd(sigma * g(rng), sigma * g(rng));
    return out;
}

TEST_F(NbUlDemodTest, SingleTone375)
{
    struct Case {
        int format2, i_sc, qm, n_ru, rep, tb_bytes, ack, n_ant;
        double snr_db;
    } cases[] = {{0, 0, 1, 1, 1, 2, 0, 1, 300},
                 {0, 47, 2, 1, 2, 5, 0, 2, 300},
                 {0, 20, 1, 2, 1, 4, 0, 1, 6.0},
                 {1, 33, 1, 1, 2, 0, 1, 1, 300},
                 {1, 3, 1, 1, 1, 0, 0, 1, 300}};
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 58;
        ASSERT_TRUE(rig.open(c.n_ant));
        nb_tx::Npusch p;
        p.n_id = 58;
        p.scs375 = 1;
        p.format2 = c.format2;
        p.i_sc = c.i_sc;
        p.qm = c.qm;
        p.n_ru = c.n_ru;
        p.rep = c.rep;
        p.ack = c.ack;
        p.start_f = 2;
        p.start_sf = 4;
        if (!c.format2)
            p.tb = make_tb(c.tb_bytes, c.i_sc);
        std::vector<nb_tx::Grid> slots = nb_tx::build(p, {});
        lte_nbul_demod_set_subframe(rig.d, 2, 4);
        Tx tx(p, 2 * (int)slots.size(), rig);
        rig.push(channel375(slots, c.n_ant, c.snr_db, c.i_sc));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr) << c.format2 << " " << c.i_sc;
        EXPECT_EQ(r, &tx.e.back());
        if (c.format2) {
            EXPECT_EQ(r->dtx, 0);
            EXPECT_EQ(r->ack, c.ack);
        } else {
            EXPECT_EQ(r->crc_ok, 1) << c.i_sc;
            for (size_t i = 0; i < p.tb.size(); i++)
                ASSERT_EQ(tx.data[i], p.tb[i]);
        }
    }
}

TEST_F(NbUlDemodTest, Mixed375SlotPhasesAreRefusedWithALogLine)
{
    // Two 3.75 kHz NPUSCHs, the second starting one subframe after the first:
    // it is refused (one line) and the first is still decoded.
    Rig rig;
    ASSERT_TRUE(rig.open(1));
    nb_tx::Npusch p;
    p.scs375 = 1;
    p.i_sc = 10;
    p.tb = make_tb(2, 5);
    std::vector<nb_tx::Grid> slots = nb_tx::build(p, {});
    int n_sf = 2 * (int)slots.size();
    Tx tx(p, n_sf, rig);
    NbNpuschDesc *second = lte_nbul_demod_npusch_alloc(nullptr);
    std::vector<NbNpuschRxEntry> e2(n_sf);
    std::vector<std::vector<NbNpuschRxEntry>> both(n_sf);
    for (int t = 0; t < n_sf; t++) {
        both[t].push_back(tx.e[t]);
        if (t >= 1) {
            NbNpuschRxEntry x = tx.e[t];
            x.npusch = second;
            x.first_sc = 30;
            x.continuation = t > 1;
            x.data = nullptr;
            both[t].push_back(x);
        }
        tx.sf[t].npusch = both[t].data();
        tx.sf[t].n_npusch = (int)both[t].size();
    }
    testing::internal::CaptureStderr();
    rig.push(channel375(slots, 1, 300, 1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("different slot phase"), std::string::npos) << err;
    const NbNpuschRxEntry &last = both[n_sf - 1][0];
    EXPECT_EQ(last.done, 1);
    EXPECT_EQ(last.crc_ok, 1);
    EXPECT_EQ(second->valid, 0);
    lte_nbul_demod_npusch_decref(second);
}

// Moves a baseband signal to a carrier @p f Hz from the stream's centre; the
// signal starts at stream sample @p first (1.92 MHz).
void
shift(std::vector<std::vector<cd>> &sig, int f, int64_t first)
{
    for (auto &ch : sig)
        for (size_t n = 0; n < ch.size(); n++)
            ch[n] *= std::polar(1.0,
                                2 * M_PI * (double)f * (double)(first + (int64_t)n) / 1920000.0);
}

TEST_F(NbUlDemodTest, CarrierOffsetFromTheStreamCentre)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    struct Case {
        int f, n_sc, scs375, qm, rep;
    } cases[] = {
            {37500, 1, 0, 2, 1}, {-52500, 12, 0, 2, 2}, {97500, 1, 1, 1, 1}, {-7500, 1, 0, 1, 1}};
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 66;
        rig.cfg.freq_offset = c.f;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 66;
        p.n_sc = c.n_sc;
        p.scs375 = c.scs375;
        p.qm = c.qm;
        p.rep = c.rep;
        p.i_sc = c.scs375 ? 31 : (c.n_sc == 1 ? 2 : 0);
        p.tb = make_tb(4, c.f & 0xFF);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        int n_sf = c.scs375 ? 2 * (int)grids.size() : (int)grids.size();
        Tx tx(p, n_sf, rig);
        std::vector<std::vector<cd>> sig =
                c.scs375 ? channel375(grids, 1, 300, 2) : channel(grids, 1, 300, 0, 2);
        shift(sig, c.f, 0);
        rig.push(sig);
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr) << c.f;
        EXPECT_EQ(r->crc_ok, 1) << c.f << " " << c.n_sc << " " << c.scs375;
    }
}

TEST_F(NbUlDemodTest, DisabledSwitchAndRefusals)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    // While disabled, the symbols are zeroed: nothing decodes.
    {
        Rig rig;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_sc = 12;
        p.qm = 2;
        p.tb = make_tb(5, 1);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        lte_nbul_demod_set_disabled(rig.d, 1);
        Tx tx(p, (int)grids.size(), rig);
        rig.push(channel(grids, 1, 300, 0, 1));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->crc_ok, 0);
    }
    // A 3.75 kHz NPUSCH beyond the 48 sub-carriers is refused with a message,
    // nothing stops.
    {
        Rig rig;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.tb = make_tb(2, 1);
        Tx tx(p, 2, rig);
        for (NbNpuschRxEntry &x : tx.e) {
            x.scs_15k = 0;
            x.first_sc = 48;
        }
        testing::internal::CaptureStderr();
        rig.push({std::vector<cd>(2 * 1920, 0.0)});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("refused"), std::string::npos);
        EXPECT_EQ(tx.result(), nullptr);
        EXPECT_EQ(rig.done_at.size(), 2u);
    }
    // Format 2 is single-tone: a multi-tone HARQ-ACK entry is refused.
    {
        Rig rig;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.format2 = 1;
        Tx tx(p, 2, rig);
        for (NbNpuschRxEntry &x : tx.e)
            x.n_sc_ru_idx = 1;
        testing::internal::CaptureStderr();
        rig.push({std::vector<cd>(2 * 1920, 0.0)});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("refused"), std::string::npos);
        EXPECT_EQ(tx.result(), nullptr);
    }
    // Creation refusals.
    {
        Rig rig;
        rig.cfg.n_id_ncell = 504;
        EXPECT_FALSE(rig.open(1));
    }
    {
        Rig rig;
        rig.cfg.freq_offset = 2000000;
        EXPECT_FALSE(rig.open(1));
    }
}

TEST_F(NbUlDemodTest, DescriptorReferenceCountsAndAttachTwice)
{
    NbNpuschDesc *d = lte_nbul_demod_npusch_alloc(nullptr);
    ASSERT_NE(d, nullptr);
    lte_nbul_demod_npusch_incref(d);
    EXPECT_EQ(d->ref_count, 2);
    lte_nbul_demod_npusch_decref(d);
    lte_nbul_demod_npusch_decref(d);
    auto attach_twice = [] {
        Rig rig;
        if (rig.open(1)) {
            NbUlResultSlot a{}, b{};
            lte_nbul_demod_subframe_start(rig.d, &a);
            lte_nbul_demod_subframe_start(rig.d, &b);
        }
    };
    EXPECT_DEATH(attach_twice(), "subframe_data == NULL");
}

// The sign-alternating HARQ-ACK pattern is reported as its own result (the
// entry's SR bit) next to the ACK value read from it.
TEST_F(NbUlDemodTest, Format2AlternatePattern)
{
    struct Case {
        int ack, alt, rep;
    } cases[] = {{0, 1, 1}, {1, 1, 2}, {1, 0, 1}, {0, 0, 2}};
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 77;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 77;
        p.format2 = 1;
        p.i_sc = 2;
        p.rep = c.rep;
        p.ack = c.ack;
        p.alt = c.alt;
        p.start_f = 8;
        p.start_sf = 1;
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, {});
        lte_nbul_demod_set_subframe(rig.d, 8, 1);
        Tx tx(p, (int)grids.size(), rig);
        rig.push(channel(grids, 1, 300, 0, 3));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->dtx, 0) << c.ack << " " << c.alt;
        EXPECT_EQ(r->ack, c.ack) << c.alt;
        EXPECT_EQ(r->sr, c.alt) << c.ack;
        EXPECT_EQ(tx.desc->alt, c.alt);
    }
}

// The equalised symbols go to the entry's capture buffer as int16 pairs
// (2048 = 1.0), every repetition in turn; nothing beyond the expected count
// is written, and nothing at all without the capture flag.
TEST_F(NbUlDemodTest, ConstellationTrace)
{
    auto phi12 = phi12_table();
    if (phi12.size() != 30)
        NORVEX_SKIP("lte_ul_rs_phi_12.txt (TS 36.211 Table 5.5.1.2-1) missing");
    struct Case {
        int format2, n_sc, qm, n_ru, rep, capture, expect;
    } cases[] = {
            {0, 1, 2, 1, 2, 1, 2 * 96},    // pi/4-QPSK: 96 symbols per RU and repetition
            {0, 1, 1, 2, 1, 1, 2 * 96},    // pi/2-BPSK, two RUs
            {0, 12, 2, 1, 4, 1, 4 * 144},  // 12 tones, M = 2: every repetition
            {1, 1, 1, 1, 2, 1, 2 * 16},    // HARQ-ACK: 16 per repetition
            {0, 1, 2, 1, 1, 0, 0},         // no capture flag
    };
    const int16_t SENTINEL = 0x7777;
    const double a = 2048.0 * M_SQRT1_2; // each axis of a QPSK / diagonal BPSK point
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 99;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 99;
        p.format2 = c.format2;
        p.n_sc = c.n_sc;
        p.i_sc = c.n_sc == 1 ? 4 : 0;
        p.qm = c.qm;
        p.n_ru = c.n_ru;
        p.rep = c.rep;
        p.ack = 1;
        if (!c.format2)
            p.tb = make_tb(c.n_sc == 1 ? 4 : 9, c.rep);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, phi12);
        lte_nbul_demod_set_subframe(rig.d, 0, 0);
        Tx tx(p, (int)grids.size(), rig);
        const int room = (c.expect > 0 ? c.expect : 96) + 16;
        std::vector<int16_t> buf(2 * (size_t)room, SENTINEL);
        for (NbNpuschRxEntry &x : tx.e) {
            x.capture = (uint8_t)c.capture;
            x.capture_buf = buf.data();
        }
        rig.push(channel(grids, 1, 300, 0, 5));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->n_captured, c.expect) << c.n_sc << " " << c.format2;
        for (int i = 0; i < c.expect; i++) {
            ASSERT_NEAR(std::abs(buf[2 * i]), a, 0.02 * a) << i;
            ASSERT_NEAR(std::abs(buf[2 * i + 1]), a, 0.02 * a) << i;
            if (c.qm == 1 && c.n_sc == 1) { // pi/2-BPSK, rotation removed: on a diagonal
                ASSERT_EQ(buf[2 * i] > 0, buf[2 * i + 1] > 0) << i;
            }
        }
        for (size_t i = 2 * (size_t)c.expect; i < buf.size(); i++)
            ASSERT_EQ(buf[i], SENTINEL) << i;
        if (c.format2) {
            EXPECT_EQ(r->ack, 1);
        } else {
            EXPECT_EQ(r->crc_ok, 1);
        }
    }
}

// The stream transforms the carrier's 15 kHz symbols only for subframes
// that need them: none without a description or with only a 3.75 kHz
// NPUSCH (which reads its own view and still decodes), all 14 of each
// subframe of a 15 kHz NPUSCH.
TEST_F(NbUlDemodTest, SymbolsReleasedWithNothingToDecode)
{
    {
        Rig rig;
        ASSERT_TRUE(rig.open(1));
        rig.push({std::vector<cd>(3 * 1920, 0.0)});
        EXPECT_EQ(rig.sym_full, 0);
        EXPECT_GE(rig.sym_null, 3 * 14);
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.open(1));
        std::vector<NbUlResultSlot> empty(3);
        for (NbUlResultSlot &x : empty) {
            x = NbUlResultSlot{};
            x.done = Rig::on_done;
            x.done_opaque = &rig;
            rig.pending.push_back(&x);
        }
        rig.push({std::vector<cd>(3 * 1920, 0.0)});
        EXPECT_EQ(rig.sym_full, 0);
        EXPECT_EQ((int)rig.done_at.size(), 3);
    }
    for (int scs375 = 0; scs375 < 2; scs375++) {
        Rig rig;
        rig.cfg.n_id_ncell = 12;
        ASSERT_TRUE(rig.open(1));
        nb_tx::Npusch p;
        p.n_id = 12;
        p.scs375 = scs375;
        p.i_sc = 5;
        p.qm = 2;
        p.tb = make_tb(3, 2);
        std::vector<nb_tx::Grid> grids = nb_tx::build(p, {});
        lte_nbul_demod_set_subframe(rig.d, 0, 0);
        int n_sf = scs375 ? 2 * (int)grids.size() : (int)grids.size();
        Tx tx(p, n_sf, rig);
        rig.push(scs375 ? channel375(grids, 1, 300, 1) : channel(grids, 1, 300, 0, 1));
        const NbNpuschRxEntry *r = tx.result();
        ASSERT_NE(r, nullptr) << scs375;
        EXPECT_EQ(r->crc_ok, 1) << scs375;
        EXPECT_EQ(rig.sym_full, scs375 ? 0 : 14 * n_sf);
        EXPECT_GE(rig.sym_null, 2 * 14) << "the flushing subframes";
    }
}

} // namespace
