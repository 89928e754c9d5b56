// LTE PUSCH reception: the test UE transmitter (ul_tx_model, written from
// TS 36.211/36.212) drives the uplink demodulator through its symbol intake;
// decoding must be bit-exact without noise for every modulation and UCI size,
// and the estimators must follow timing, SNR and frequency offset over short
// AWGN sweeps.
#include "test_util.h"
#include "ul_tx_model.h"

#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_pusch_rx.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/lte_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "libltephy/rb_alloc.h"
#include "radio/lte_input.h"

#include <gtest/gtest.h>
#include <map>
#include <math.h>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace
{

using pusch_tx::cd;

std::vector<std::vector<int>>
read_phi(const std::string &path)
{
    std::istringstream in(norvex_test::read_file(path));
    std::vector<std::vector<int>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::vector<int> r;
        int v;
        ls >> v;
        while (ls >> v)
            r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

class PuschRx : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        const std::string p12 = norvex_test::data_path("lte_ul_rs_phi_12.txt");
        const std::string p24 = norvex_test::data_path("lte_ul_rs_phi_24.txt");
        if (!p12.empty() && !p24.empty())
            pusch_tx::set_phi_tables(read_phi(p12), read_phi(p24));
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

void
no_events(void *, const LteUlDemodEvent *e)
{
    if (e->kind == LTE_UL_DEMOD_EV_PRACH)
        lte_ul_demod_free_result(e->prach);
}

// A demodulator on a receive input whose symbols the test hands over itself.
struct Rx {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteUlDemodConfig cfg;
    LteUlDemod *d = nullptr;
    int fft_len, n_ant, n_rb;

    Rx(int n_rb_ul, int n_ant_, int cp_ext = 0, int n_id = 17) : n_ant(n_ant_), n_rb(n_rb_ul)
    {
        const int rate_mult = n_rb_ul <= 25 ? 4 : n_rb_ul <= 50 ? 8 : 16;
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = rate_mult * 1920000;
        in_cfg.rate_mult = rate_mult;
        in_cfg.n_ant = n_ant;
        in_cfg.cp_extended = cp_ext;
        in = lte_input_init1(&in_cfg);
        fft_len = rate_mult * 128;
        lte_ul_demod_config_init(&cfg);
        cfg.n_rb_ul = n_rb_ul;
        cfg.n_id = (uint16_t)n_id;
        cfg.cp_ext = cp_ext;
        cfg.prach_common_count = 1;
        cfg.prach[0] = LtePrachEntry{22, 3, 0, 12, 0};
        cfg.event_cb = no_events;
        d = lte_ul_demod_init(in, &in_cfg, &cfg);
    }
    ~Rx()
    {
        lte_ul_demod_end(d);
        lte_input_end(in);
    }
    // One subframe: grids[a] holds 2 N_symb symbols of the band for antenna a.
    void run(int n_sf, const std::vector<std::vector<cd>> &grids, LteUlSubframeData *sd)
    {
        const int n_sc = 12 * n_rb, n_sym = (int)(grids[0].size() / n_sc);
        std::vector<CFloat> rows((size_t)n_ant * fft_len);
        lte_ul_demod_set_subframe(d, 0, n_sf);
        lte_ul_demod_subframe_start(d, sd);
        lte_ul_demod_decode_prach_start(d, 0);
        const int first = fft_len / 2 - n_sc / 2;
        for (int i = 0; i < n_sym; i++) {
            std::fill(rows.begin(), rows.end(), CFloat{0, 0});
            for (int a = 0; a < n_ant; a++)
                for (int k = 0; k < n_sc; k++) {
                    const cd v = grids[a][(size_t)i * n_sc + k];
                    rows[(size_t)a * fft_len + first + k] = {(float)v.real(), (float)v.imag()};
                }
            lte_ul_demod_put_symb(d, rows.data(), fft_len, i);
        }
        lte_ul_demod_process_subframe(d);
        lte_ul_demod_end_subframe(d, 0);
    }
};

// Channel: per-antenna gain, delay (units of 16 Ts), frequency offset (Hz) and AWGN.
struct Channel {
    std::vector<cd> gain = {1.0, 1.0};
    double delay = 0, freq = 0, noise = 0;
    unsigned seed = 1;
};

std::vector<std::vector<cd>>
apply(const std::vector<cd> &grid, int n_rb, int n_symb, int n_ant, const Channel &ch)
{
    const int n_sc = 12 * n_rb;
    std::mt19937 rng(ch.seed);
    std::normal_distribution<double> g(0, sqrt(ch.noise / 2));
    std::vector<std::vector<cd>> out(n_ant, std::vector<cd>(grid.size()));
    for (int a = 0; a < n_ant; a++)
        for (size_t i = 0; i < grid.size(); i++) {
            const int t = (int)(i / n_sc), k = (int)(i % n_sc);
            const double ph = -2 * M_PI * (k - n_sc / 2 + 0.5) * ch.delay / 128.0 +
                              2 * M_PI * ch.freq * (t * 0.5e-3 / n_symb);
            out[a][i] = grid[i] * ch.gain[a] * std::polar(1.0, ph) +
                        (ch.noise > 0 ? cd(g(rng), g(rng)) : cd(0));
        }
    return out;
}

// A PUSCH entry for a model transmission, with its buffers.
struct Entry {
    LteUlPuschEntry e = {};
    std::vector<RbRange> ranges;
    std::vector<uint8_t> tb_out, ack, ri;
    int cqi_bits = 0;
    LteHarqProcess *harq = nullptr;

    // The CQI size each entry's callback answers, by entry.
    static std::map<const void *, int> &sizes()
    {
        static std::map<const void *, int> m;
        return m;
    }
    static int cqi_size(void *pe)
    {
        const auto it = sizes().find(pe);
        return it == sizes().end() ? 0 : it->second;
    }
    explicit Entry(const pusch_tx::Pusch &p)
    {
        harq = lte_harq_process_new(nullptr);
        int n_prb = 0;
        for (auto &r : p.ranges) {
            ranges.push_back({(uint16_t)r.first, (uint16_t)r.second});
            n_prb += r.second;
        }
        e.rb_alloc[0] = {ranges.data(), (uint16_t)ranges.size(), (uint16_t)n_prb};
        e.rb_alloc[1] = e.rb_alloc[0];
        e.shortened = (uint8_t)p.shortened;
        e.harq = harq;
        tb_out.assign(p.tb.size() + 1, 0xEE);
        e.tb_buf = tb_out.data();
        e.cw[0].tb_len = (int)p.tb.size();
        e.cw[0].rv = (uint8_t)p.rv;
        e.cw[0].mod = (uint8_t)p.mod;
        e.cw[0].new_tx = 1;
        e.n_codeword = 1;
        e.dmrs_cs_field = p.cs_field;
        e.cyclicShift = (uint8_t)p.cyclic_shift;
        e.delta_ss = (uint8_t)p.delta_ss;
        e.rnti = (uint16_t)p.rnti;
        e.beta_ack = (uint8_t)p.beta_ack;
        e.beta_ri = (uint8_t)p.beta_ri;
        e.beta_cqi = (uint8_t)p.beta_cqi;
        e.init_n_rb[0] = (uint8_t)n_prb;
        e.init_n_srs[0] = (uint8_t)p.shortened;
        e.n_ack_bits = (int)p.ack.size();
        ack.assign(p.ack.size() + 1, 0xEE);
        e.ack = ack.data();
        e.ack_bundling = p.bundling;
        e.n_ri_bits = (int)p.ri.size();
        ri.assign(p.ri.size() + 1, 0xEE);
        e.ri = ri.data();
        cqi_bits = (int)p.cqi.size();
        sizes()[&e] = cqi_bits;
        e.cqi_size = cqi_size;
        e.n_cqi_bits_pre_ri = p.cqi_pre_ri ? p.cqi_pre_ri : (int)p.cqi.size();
        e.max_turbo_iter = 4;
        e.bit_errors_on = 1;
    }
    ~Entry()
    {
        sizes().erase(&e);
        tvk_free(e.cqi);
        lte_harq_process_unref(harq);
    }
};

LteUlSubframeData
subframe_of(LteUlPuschEntry **list, int n)
{
    LteUlSubframeData sd = {};
    sd.n_pusch = n;
    sd.pusch = list;
    return sd;
}

std::vector<uint8_t>
random_bits(std::mt19937 &rng, int n)
{
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = rng() & 1;
    return b;
}

std::vector<uint8_t>
random_bytes(std::mt19937 &rng, int n)
{
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

struct ModCase {
    int mod, itbs, n_ant;
};

class PuschRxMod : public PuschRx, public ::testing::WithParamInterface<ModCase>
{
};

// Every modulation decodes bit-exactly without noise, with HARQ-ACK, RI and
// CQI multiplexed, and no bit errors are counted.
TEST_P(PuschRxMod, DecodesCleanSubframe)
{
    const ModCase c = GetParam();
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, c.n_ant);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(c.mod * 10 + c.n_ant);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.n_sf = 3;
    p.ranges = {{2, 10}};
    p.mod = c.mod;
    p.tb = random_bytes(rng, get_transport_block_size(10, c.itbs));
    p.cs_field = 3;
    p.cyclic_shift = 2;
    p.ack = random_bits(rng, 2);
    p.ri = random_bits(rng, 1);
    p.cqi = random_bits(rng, 7);
    pusch_tx::PuschInfo info;
    const auto grid = pusch_tx::build_pusch(cell, p, &info);
    Channel ch;
    ch.gain = {cd(0.8, 0.3), cd(-0.2, 0.9), cd(0.5, -0.5), cd(-0.7, -0.1)};
    Entry en(p);
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(p.n_sf, apply(grid, n_rb_ul, 7, c.n_ant, ch), &sd);

    EXPECT_EQ(en.e.crc_ok[0], 1);
    EXPECT_TRUE(std::equal(p.tb.begin(), p.tb.end(), en.tb_out.begin()));
    EXPECT_EQ(en.tb_out[p.tb.size()], 0xEE); // nothing written past the block
    EXPECT_EQ(en.ack[0], p.ack[0]);
    EXPECT_EQ(en.ack[1], p.ack[1]);
    EXPECT_EQ(en.ri[0], p.ri[0]);
    ASSERT_EQ(en.e.n_cqi_bits, 7);
    ASSERT_NE(en.e.cqi, nullptr);
    EXPECT_TRUE(std::equal(p.cqi.begin(), p.cqi.end(), en.e.cqi));
    EXPECT_EQ(en.e.data_errors[0], 0);
    EXPECT_EQ(en.e.data_bits[0], info.g);
    EXPECT_EQ(en.e.ack_errors, 0);
    EXPECT_EQ(en.e.ack_bits_checked, info.q_ack * info.qm);
    EXPECT_EQ(en.e.ri_errors, 0);
    EXPECT_EQ(en.e.cqi_errors, 0);
    EXPECT_EQ(en.e.cqi_bits_checked, info.q_cqi * info.qm);
    EXPECT_GT(en.e.snr, 30.0f);
    EXPECT_EQ(en.e.timing_valid, 1);
    EXPECT_NEAR(en.e.timing, 0.0f, 0.05f);
    EXPECT_EQ(en.e.freq_offset_valid, 1);
    EXPECT_NEAR(en.e.freq_offset, 0.0f, 1.0f);
    EXPECT_GE(en.e.turbo_stats[3], 1);
}

INSTANTIATE_TEST_SUITE_P(Modulations, PuschRxMod,
                         ::testing::Values(ModCase{0, 2, 1}, ModCase{1, 6, 1}, ModCase{1, 9, 2},
                                           ModCase{2, 15, 2}, ModCase{3, 24, 1}, ModCase{3, 26, 2},
                                           ModCase{3, 22, 4}, ModCase{4, 33, 2}));

struct UciCase {
    int o_ack, o_ri, o_cqi, mod, with_data, cp_ext, shortened, bundling;
};

class PuschRxUci : public PuschRx, public ::testing::WithParamInterface<UciCase>
{
};

// UCI payload sizes across the coding cases, with and without data, both
// cyclic prefixes and the shortened format.
TEST_P(PuschRxUci, DecodesUci)
{
    const UciCase c = GetParam();
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 2, c.cp_ext);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(c.o_ack * 100 + c.o_ri * 10 + c.o_cqi);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    cell.cp_ext = c.cp_ext;
    pusch_tx::Pusch p;
    p.n_sf = 7;
    p.ranges = {{5, 6}};
    p.mod = c.mod;
    p.shortened = c.shortened;
    if (c.with_data)
        p.tb = random_bytes(rng, get_transport_block_size(6, 8));
    p.ack = random_bits(rng, c.o_ack);
    p.ri = random_bits(rng, c.o_ri);
    p.cqi = random_bits(rng, c.o_cqi);
    p.bundling = c.bundling;
    p.rnti = 0x4321;
    p.delta_ss = 5;
    pusch_tx::PuschInfo info;
    const auto grid = pusch_tx::build_pusch(cell, p, &info);
    Entry en(p);
    en.e.delta_ss = 5;
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(p.n_sf, apply(grid, n_rb_ul, c.cp_ext ? 6 : 7, 2, Channel()), &sd);

    EXPECT_EQ(en.e.crc_ok[0], c.with_data ? 1 : 0);
    for (int i = 0; i < c.o_ack; i++)
        EXPECT_EQ(en.ack[i], p.ack[i]) << i;
    for (int i = 0; i < c.o_ri; i++)
        EXPECT_EQ(en.ri[i], p.ri[i]) << i;
    EXPECT_EQ(en.e.n_cqi_bits, c.o_cqi);
    if (c.o_cqi > 0) {
        ASSERT_NE(en.e.cqi, nullptr);
        EXPECT_TRUE(std::equal(p.cqi.begin(), p.cqi.end(), en.e.cqi));
        EXPECT_EQ(en.e.cqi_errors, 0);
    }
    if (c.bundling == 0) {
        EXPECT_EQ(en.e.ack_errors, 0);
    }
    EXPECT_EQ(en.e.ri_errors, 0);
    if (c.with_data) {
        EXPECT_EQ(en.e.data_errors[0], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Sizes, PuschRxUci,
        ::testing::Values(UciCase{1, 1, 4, 1, 1, 0, 0, 0}, UciCase{2, 2, 11, 2, 1, 0, 0, 0},
                          UciCase{1, 1, 0, 3, 1, 0, 0, 0}, UciCase{5, 3, 12, 1, 1, 0, 0, 0},
                          UciCase{12, 1, 30, 2, 1, 0, 1, 0}, UciCase{13, 2, 4, 1, 1, 1, 0, 0},
                          UciCase{24, 0, 0, 1, 1, 0, 0, 0}, UciCase{2, 1, 20, 1, 0, 0, 0, 0},
                          UciCase{1, 2, 9, 2, 0, 1, 1, 0}, UciCase{0, 0, 40, 1, 1, 1, 1, 0},
                          UciCase{2, 0, 0, 1, 1, 0, 0, 1}, UciCase{2, 0, 0, 2, 1, 0, 0, 3}));

// One range across the carrier centre and several ranges in one allocation.
TEST_F(PuschRx, RangesAcrossTheCentre)
{
    const int n_rb_ul = 50;
    for (auto ranges : {std::vector<std::pair<int, int>>{{20, 12}},
                        std::vector<std::pair<int, int>>{{3, 4}, {24, 2}, {40, 6}}}) {
        Rx rx(n_rb_ul, 1);
        ASSERT_NE(rx.d, nullptr);
        std::mt19937 rng(4);
        pusch_tx::Cell cell;
        cell.n_rb_ul = n_rb_ul;
        cell.n_id = 17;
        pusch_tx::Pusch p;
        p.n_sf = 1;
        p.ranges = ranges;
        p.mod = 2;
        p.tb = random_bytes(rng, get_transport_block_size(12, 12));
        p.ack = random_bits(rng, 1);
        const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
        Entry en(p);
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        Channel ch;
        ch.delay = 1.0;
        rx.run(p.n_sf, apply(grid, n_rb_ul, 7, 1, ch), &sd);
        EXPECT_EQ(en.e.crc_ok[0], 1) << ranges.size();
        EXPECT_EQ(en.ack[0], p.ack[0]);
        EXPECT_NEAR(en.e.timing, 1.0f, 0.15f);
    }
}

// One RB around the carrier centre leaves two segments of four estimates:
// fewer than 16 subcarrier pairs, so the timing is not valid.
TEST_F(PuschRx, OneRbAtTheCentreHasNoTiming)
{
    if (norvex_test::data_path("lte_ul_rs_phi_12.txt").empty())
        GTEST_SKIP() << norvex_test::data_missing("lte_ul_rs_phi_12.txt");
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(8);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.n_sf = 2;
    p.ranges = {{12, 1}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(1, 4));
    const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
    Entry en(p);
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(p.n_sf, apply(grid, n_rb_ul, 7, 1, Channel()), &sd);
    EXPECT_EQ(en.e.crc_ok[0], 1);
    EXPECT_EQ(en.e.timing_valid, 0);
}

// Nothing transmitted: HARQ-ACK is DTX, RI decided anyway, CRC fails, SNR -200 dB.
TEST_F(PuschRx, NothingReceived)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 2);
    ASSERT_NE(rx.d, nullptr);
    pusch_tx::Pusch p;
    p.ranges = {{0, 8}};
    p.tb.assign(get_transport_block_size(8, 5), 0);
    p.ack = {1};
    p.ri = {1, 0};
    Entry en(p);
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    std::vector<std::vector<cd>> zero(2, std::vector<cd>((size_t)14 * 300, 0.0));
    rx.run(0, zero, &sd);
    EXPECT_EQ(en.e.crc_ok[0], 0);
    EXPECT_EQ(en.ack[0], LTE_UCI_DTX);
    EXPECT_LE(en.ri[0], 1);
    EXPECT_EQ(en.e.snr, -200.0f);
    EXPECT_EQ(en.e.ack_errors, en.e.ack_bits_checked);
}

// A CQI size of 0 after RI: no CQI, and the data part takes everything.
TEST_F(PuschRx, CqiSizeZeroGivesAllToData)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(12);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{0, 4}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(4, 7));
    p.ri = {1};
    pusch_tx::PuschInfo info;
    const auto grid = pusch_tx::build_pusch(cell, p, &info);
    Entry en(p);
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(0, apply(grid, n_rb_ul, 7, 1, Channel()), &sd);
    EXPECT_EQ(en.e.n_cqi_bits, 0);
    EXPECT_EQ(en.e.cqi, nullptr);
    EXPECT_EQ(en.e.crc_ok[0], 1);
    EXPECT_EQ(en.e.data_bits[0], info.g);
    EXPECT_EQ(info.g, (info.n_d * info.m - info.q_ri) * 2);
}

// Entries the receiver cannot take are left as not received.
TEST_F(PuschRx, BadEntriesAreLeftNotReceived)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    pusch_tx::Pusch p;
    p.ranges = {{0, 7}}; // 7 RBs is no DFT size
    p.tb.assign(20, 0);
    p.ack = {1};
    Entry bad_size(p);
    p.ranges = {{20, 8}}; // beyond the band
    Entry beyond(p);
    p.ranges = {{0, 8}};
    Entry bad_mod(p);
    bad_mod.e.cw[0].mod = 9;
    Entry bad_cs(p);
    bad_cs.e.cyclicShift = 8;
    LteUlPuschEntry *list[5] = {&bad_size.e, &beyond.e, &bad_mod.e, &bad_cs.e, nullptr};
    LteUlSubframeData sd = subframe_of(list, 5);
    std::vector<std::vector<cd>> zero(1, std::vector<cd>((size_t)14 * 300, 0.0));
    rx.run(0, zero, &sd);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(list[i]->crc_ok[0], 0);
        EXPECT_EQ(list[i]->snr, -200.0f);
        EXPECT_EQ(list[i]->ack[0], LTE_UCI_DTX);
    }
}

// Estimators over AWGN (2 antennas, 20 RBs): SNR within 1.5 dB from -3 to
// 20 dB; from 0 dB timing within a quarter of 16 Ts and frequency offset
// within 30 Hz (twice that at -3 dB).
TEST_F(PuschRx, EstimatorSweep)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 2);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(21);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.n_sf = 4;
    p.ranges = {{0, 20}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(20, 4));
    const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
    int seed = 1;
    double worst_snr = 0, worst_timing = 0, worst_freq = 0;
    for (double snr_db : {-3.0, 0.0, 5.0, 10.0, 20.0}) {
        for (double delay : {-1.0, 0.25, 1.0}) {
            for (double freq : {-300.0, 150.0}) {
                Channel ch;
                ch.noise = pow(10.0, -snr_db / 10);
                ch.delay = delay;
                ch.freq = freq;
                ch.gain = {std::polar(1.0, 0.3), std::polar(1.0, -2.0)};
                ch.seed = (unsigned)seed++;
                Entry en(p);
                LteUlPuschEntry *list[1] = {&en.e};
                LteUlSubframeData sd = subframe_of(list, 1);
                rx.run(p.n_sf, apply(grid, n_rb_ul, 7, 2, ch), &sd);
                EXPECT_NEAR(en.e.snr, snr_db, 1.5) << snr_db << " " << delay << " " << freq;
                EXPECT_EQ(en.e.timing_valid, 1);
                // Below 0 dB the timing correlation (smoothed times raw neighbour)
                // is pulled towards 0 by the noise both share.
                const double tol_t = snr_db < 0 ? 0.5 : 0.25, tol_f = snr_db < 0 ? 60.0 : 30.0;
                EXPECT_NEAR(en.e.timing, delay, tol_t) << snr_db << " " << delay << " " << freq;
                EXPECT_NEAR(en.e.freq_offset, freq, tol_f) << snr_db << " " << delay;
                if (snr_db >= 0) {
                    EXPECT_EQ(en.e.crc_ok[0], 1) << snr_db << " " << delay << " " << freq;
                }
                if (snr_db >= 0) {
                    worst_snr = std::max(worst_snr, fabs(en.e.snr - snr_db));
                    worst_timing = std::max(worst_timing, fabs(en.e.timing - delay));
                    worst_freq = std::max(worst_freq, fabs(en.e.freq_offset - freq));
                }
            }
        }
    }
    RecordProperty("worst_snr_error_db", std::to_string(worst_snr));
    RecordProperty("worst_timing_error", std::to_string(worst_timing));
    RecordProperty("worst_freq_error_hz", std::to_string(worst_freq));
    printf("estimators from 0 dB: worst errors SNR %.2f dB, timing %.3f x 16 Ts, frequency %.1f "
           "Hz\n",
           worst_snr, worst_timing, worst_freq);
}

// A first transmission too weak to decode, then a retransmission with another
// redundancy version: decoded only thanks to the combining.
TEST_F(PuschRx, HarqCombining)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(33);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{0, 10}};
    p.mod = 2;
    p.tb = random_bytes(rng, get_transport_block_size(10, 19));
    LteHarqProcess *h = lte_harq_process_new(nullptr);
    auto send = [&](int rv, int new_tx, LteHarqProcess *proc, unsigned seed) {
        p.rv = rv;
        const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
        Channel ch;
        ch.noise = pow(10.0, -7.0 / 10);
        ch.seed = seed;
        Entry en(p);
        en.e.harq = proc;
        en.e.cw[0].new_tx = (uint8_t)new_tx;
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        rx.run(0, apply(grid, n_rb_ul, 7, 1, ch), &sd);
        return en.e.crc_ok[0];
    };
    EXPECT_EQ(send(0, 1, h, 5), 0);
    EXPECT_EQ(send(2, 0, h, 6), 1);
    // The same retransmission on its own does not decode.
    LteHarqProcess *alone = lte_harq_process_new(nullptr);
    EXPECT_EQ(send(2, 1, alone, 6), 0);
    lte_harq_process_unref(alone);
    lte_harq_process_unref(h);
}

TEST(PuschKernels, DeinterleaveSkipsMarkedPositions)
{
    // 3 rows x 2 columns of 2-byte elements; element (i, j) holds 10 j + i.
    std::vector<int8_t> in;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 3; i++)
            in.insert(in.end(), {(int8_t)(10 * j + i), (int8_t)(10 * j + i)});
    const uint8_t skip[2] = {0, 1}; // last row, column 1
    std::vector<int8_t> out(12, -1);
    ASSERT_EQ(pusch_deinterleave(out.data(), in.data(), 3, 2, 2, skip, 1), 5);
    const int8_t want[5] = {0, 10, 1, 11, 2};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(out[2 * k], want[k]);
        EXPECT_EQ(out[2 * k + 1], want[k]);
    }
    // Odd widths take the general path.
    ASSERT_EQ(pusch_deinterleave(out.data(), in.data(), 2, 3, 2, nullptr, 0), 6);
}

TEST(PuschKernels, CombiningFollowsItsFormula)
{
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0, 1);
    for (int n_rx : {1, 2, 3}) {
        const int n = 13;
        std::vector<CFloat> y(n_rx * n), h(n_rx * n), out(n);
        for (auto &v : y)
            v = {g(rng), g(rng)};
        for (auto &v : h)
            v = {g(rng), g(rng)};
        ul_mrc_combine(out.data(), y.data(), n, h.data(), n, n, n_rx, 0.5f);
        for (int k = 0; k < n; k++) {
            std::complex<double> num = 0;
            double den = 0.5;
            for (int a = 0; a < n_rx; a++) {
                const std::complex<double> hh(h[a * n + k].re, h[a * n + k].im),
                        yy(y[a * n + k].re, y[a * n + k].im);
                num += std::conj(hh) * yy;
                den += std::norm(hh);
            }
            EXPECT_NEAR(out[k].re, (num / den).real(), 1e-4);
            EXPECT_NEAR(out[k].im, (num / den).imag(), 1e-4);
        }
    }
}

} // namespace

namespace
{

// Trace buffers and the modulation error ratio of a clean and of a noisy subframe.
TEST_F(PuschRx, TraceAndMer)
{
    const int n_rb_ul = 25, n_prb = 6;
    Rx rx(n_rb_ul, 2);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(41);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{4, n_prb}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(n_prb, 5));
    pusch_tx::PuschInfo info;
    const auto grid = pusch_tx::build_pusch(cell, p, &info);
    for (double snr_db : {100.0, 15.0}) {
        Entry en(p);
        std::vector<int16_t> tc((size_t)info.n_d * info.m * 2, 0), tm((size_t)14 * n_prb, -1);
        std::vector<CFloat> tch((size_t)2 * 2 * info.m);
        en.e.trace_on = 1;
        en.e.trace_const = tc.data();
        en.e.trace_mask = tm.data();
        en.e.trace_chan = tch.data();
        en.e.mer_on = 1;
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        Channel ch;
        ch.gain = {std::polar(1.0, 0.5), std::polar(1.0, 1.5)};
        ch.noise = pow(10.0, -snr_db / 10);
        rx.run(0, apply(grid, n_rb_ul, 7, 2, ch), &sd);
        for (int t = 0; t < 14; t++)
            for (int rb = 0; rb < n_prb; rb++)
                EXPECT_EQ(tm[(size_t)t * n_prb + rb], (t % 7) == 3 ? 0 : 4095);
        if (snr_db > 50) {
            EXPECT_GT(en.e.mer, 40.0f);
            // QPSK points at 2048 / sqrt(2).
            for (size_t i = 0; i < tc.size(); i++)
                EXPECT_NEAR(abs(tc[i]), 1448, 20) << i;
            // Channel estimate of antenna 1 in slot 0: the gain times the FFT scale's inverse.
            const CFloat h = tch[(size_t)info.m + 10];
            EXPECT_NEAR(h.re * rx.fft_len, cos(1.5), 0.02);
            EXPECT_NEAR(h.im * rx.fft_len, sin(1.5), 0.02);
        } else {
            // Two antennas: about 3 dB above the per-antenna SNR, less the MMSE loss.
            EXPECT_NEAR(en.e.mer, 18.0f, 2.0f);
        }
        EXPECT_EQ(en.e.crc_ok[0], 1);
    }
}

// Weak edge symbols carrying garbage: decoded only when they are erased.
TEST_F(PuschRx, ErasureOfWeakEdgeSymbols)
{
    const int n_rb_ul = 25;
    std::mt19937 rng(43);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{0, 8}};
    p.mod = 2;
    p.tb = random_bytes(rng, get_transport_block_size(8, 15));
    p.ri = {1};
    auto grid = pusch_tx::build_pusch(cell, p, nullptr);
    std::normal_distribution<double> g(0, 0.05);
    for (int t : {0, 1, 13})
        for (int k = 0; k < 300; k++)
            grid[(size_t)t * 300 + k] = grid[(size_t)t * 300 + k] != 0.0 ? cd(g(rng), g(rng)) : 0.0;
    for (int erase : {0, 1}) {
        Rx rx(n_rb_ul, 1);
        ASSERT_NE(rx.d, nullptr);
        Entry en(p);
        en.e.erasure_on = (uint8_t)erase;
        en.e.erasure_threshold = 0.1f;
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        rx.run(0, apply(grid, n_rb_ul, 7, 1, Channel()), &sd);
        EXPECT_EQ(en.e.crc_ok[0], erase) << erase;
        EXPECT_EQ(en.ri[0], 1);
    }
}

// Deferred decoding only combines; the combined buffer then decodes on its own.
TEST_F(PuschRx, DeferredDecodingCombinesOnly)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(45);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{0, 5}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(5, 6));
    pusch_tx::PuschInfo info;
    const auto grid = pusch_tx::build_pusch(cell, p, &info);
    Entry en(p);
    en.e.deferred = 1;
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(0, apply(grid, n_rb_ul, 7, 1, Channel()), &sd);
    EXPECT_EQ(en.e.crc_ok[0], 0);
    EXPECT_EQ(en.e.turbo_stats[3], 0);
    std::vector<int8_t> none(info.g, 0);
    std::vector<uint8_t> out(p.tb.size() + 3);
    LteHarqParams hp = {8 * (int32_t)p.tb.size(), info.g, 2, 0, 0, 0, 8};
    EXPECT_EQ(lte_harq_process_decode(en.harq, out.data(), none.data(), &hp), 0);
    EXPECT_TRUE(std::equal(p.tb.begin(), p.tb.end(), out.begin()));
}

// Bundling with an undetermined arrangement: a one-bit HARQ-ACK sent without
// bundling is found in the second copy.
TEST_F(PuschRx, UndeterminedBundlingFindsThePlainCopy)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 2);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(47);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    for (int bit : {0, 1}) {
        pusch_tx::Pusch p;
        p.ranges = {{2, 4}};
        p.mod = 2;
        p.tb = random_bytes(rng, get_transport_block_size(4, 12));
        p.ack = {(uint8_t)bit};
        const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
        Entry en(p);
        en.e.ack_bundling = 5;
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        Channel ch;
        ch.noise = 0.05;
        rx.run(0, apply(grid, n_rb_ul, 7, 2, ch), &sd);
        EXPECT_EQ(en.ack[0], bit);
    }
}

} // namespace

namespace
{

// Three PUSCHs of one subframe as jobs on a two-thread pool, their turbo
// decoding on the same pool: each entry gets its own results.
TEST_F(PuschRx, EntriesRunAsJobsOnAPool)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 2;
    snprintf(pp.name, sizeof(pp.name), "puschtest");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    {
        const int n_rb_ul = 50;
        LteInputConfig in_cfg;
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = 8 * 1920000;
        in_cfg.rate_mult = 8;
        in_cfg.n_ant = 2;
        LteInput *in = lte_input_init1(&in_cfg);
        LteUlDemodConfig cfg;
        lte_ul_demod_config_init(&cfg);
        cfg.n_rb_ul = n_rb_ul;
        cfg.n_id = 17;
        cfg.prach_common_count = 1;
        cfg.prach[0] = LtePrachEntry{22, 3, 0, 12, 0};
        cfg.event_cb = no_events;
        cfg.pool = pool;
        LteUlDemod *d = lte_ul_demod_init(in, &in_cfg, &cfg);
        ASSERT_NE(d, nullptr);
        std::mt19937 rng(51);
        pusch_tx::Cell cell;
        cell.n_rb_ul = n_rb_ul;
        cell.n_id = 17;
        std::vector<cd> sum((size_t)14 * 600, 0.0);
        std::vector<pusch_tx::Pusch> tx(3);
        const int starts[3] = {0, 12, 30}, lens[3] = {12, 16, 20}, mods[3] = {1, 2, 3};
        for (int i = 0; i < 3; i++) {
            tx[i].n_sf = 6;
            tx[i].ranges = {{starts[i], lens[i]}};
            tx[i].mod = mods[i];
            tx[i].rnti = 100 + i;
            tx[i].cs_field = i;
            tx[i].tb = random_bytes(rng, get_transport_block_size(lens[i], 8 + 6 * i));
            tx[i].ack = random_bits(rng, 1 + i);
            const auto g = pusch_tx::build_pusch(cell, tx[i], nullptr);
            for (size_t k = 0; k < sum.size(); k++)
                sum[k] += g[k];
        }
        std::vector<std::unique_ptr<Entry>> en;
        LteUlPuschEntry *list[3];
        for (int i = 0; i < 3; i++) {
            en.emplace_back(new Entry(tx[i]));
            lte_harq_process_unref(en[i]->harq);
            en[i]->harq = lte_harq_process_new(pool);
            en[i]->e.harq = en[i]->harq;
            list[i] = &en[i]->e;
        }
        LteUlSubframeData sd = subframe_of(list, 3);
        const auto rx_grid = apply(sum, n_rb_ul, 7, 2, Channel());
        const int fft = 1024, first = fft / 2 - 300;
        std::vector<CFloat> rows((size_t)2 * fft);
        lte_ul_demod_set_subframe(d, 0, 6);
        lte_ul_demod_subframe_start(d, &sd);
        lte_ul_demod_decode_prach_start(d, 0);
        for (int t = 0; t < 14; t++) {
            std::fill(rows.begin(), rows.end(), CFloat{0, 0});
            for (int a = 0; a < 2; a++)
                for (int k = 0; k < 600; k++) {
                    const cd v = rx_grid[a][(size_t)t * 600 + k];
                    rows[(size_t)a * fft + first + k] = {(float)v.real(), (float)v.imag()};
                }
            lte_ul_demod_put_symb(d, rows.data(), fft, t);
        }
        lte_ul_demod_process_subframe(d);
        lte_ul_demod_end_subframe(d, 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(en[i]->e.crc_ok[0], 1) << i;
            EXPECT_TRUE(std::equal(tx[i].tb.begin(), tx[i].tb.end(), en[i]->tb_out.begin())) << i;
            for (int b = 0; b <= i; b++)
                EXPECT_EQ(en[i]->ack[b], tx[i].ack[b]) << i;
        }
        lte_ul_demod_end(d);
        lte_input_end(in);
    }
    dsu_thread_pool_free(pool);
}

} // namespace

namespace
{

// Intra-subframe hopping (slot 1 on its own RBs) and the DMRS group and
// sequence hopping: decoded, and no frequency offset is reported with hopping.
TEST_F(PuschRx, HoppingAndDmrsSequenceHopping)
{
    const int n_rb_ul = 50;
    struct Case {
        int slot_hop, seq_hopping, n_prb;
    };
    for (const Case c : {Case{1, 0, 8}, Case{0, 1, 10}, Case{0, 2, 12}, Case{1, 2, 9}}) {
        Rx rx(n_rb_ul, 2, 0, 95);
        ASSERT_NE(rx.d, nullptr);
        std::mt19937 rng(60 + c.seq_hopping);
        pusch_tx::Cell cell;
        cell.n_rb_ul = n_rb_ul;
        cell.n_id = 95;
        pusch_tx::Pusch p;
        p.n_sf = 8;
        p.ranges = {{3, c.n_prb}};
        if (c.slot_hop)
            p.ranges1 = {{n_rb_ul - 3 - c.n_prb, c.n_prb}};
        p.seq_hopping = c.seq_hopping;
        p.delta_ss = 7;
        p.mod = 2;
        p.tb = random_bytes(rng, get_transport_block_size(c.n_prb, 11));
        p.ack = random_bits(rng, 2);
        const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
        Entry en(p);
        std::vector<RbRange> r1;
        if (c.slot_hop) {
            r1 = {{(uint16_t)p.ranges1[0].first, (uint16_t)c.n_prb}};
            en.e.rb_alloc[1] = {r1.data(), 1, (uint16_t)c.n_prb};
            en.e.hopping = 1;
        }
        en.e.seq_hopping = (uint8_t)c.seq_hopping;
        en.e.delta_ss = 7;
        LteUlPuschEntry *list[1] = {&en.e};
        LteUlSubframeData sd = subframe_of(list, 1);
        Channel ch;
        ch.noise = 0.01;
        rx.run(p.n_sf, apply(grid, n_rb_ul, 7, 2, ch), &sd);
        EXPECT_EQ(en.e.crc_ok[0], 1) << c.slot_hop << c.seq_hopping;
        EXPECT_EQ(en.ack[0], p.ack[0]);
        EXPECT_EQ(en.ack[1], p.ack[1]);
        EXPECT_EQ(en.e.freq_offset_valid, c.slot_hop ? 0 : 1);
        EXPECT_GT(en.e.snr, 15.0f);
    }
}

} // namespace

namespace
{

// One range across the carrier centre is smoothed as two segments: the four
// estimates next to the centre stay raw, each segment's edge points take the
// 9-point mean of their nearest inner point, and nothing is averaged across
// the cut. A channel that changes from subcarrier to subcarrier makes each
// value identifiable.
TEST_F(PuschRx, CentreSplitsTheSmoothing)
{
    const int n_rb_ul = 25, start_rb = 10, n_prb = 6, m = 12 * n_prb;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(71);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    pusch_tx::Pusch p;
    p.ranges = {{start_rb, n_prb}};
    p.mod = 1;
    p.tb = random_bytes(rng, get_transport_block_size(n_prb, 3));
    auto grid = pusch_tx::build_pusch(cell, p, nullptr);
    std::normal_distribution<double> g(0, 1);
    std::vector<cd> h(300);
    for (auto &x : h)
        x = cd(1.0 + 0.2 * g(rng), 0.2 * g(rng));
    for (size_t i = 0; i < grid.size(); i++)
        grid[i] *= h[i % 300];
    Entry en(p);
    std::vector<CFloat> tch((size_t)2 * m);
    en.e.trace_on = 1;
    en.e.trace_chan = tch.data();
    LteUlPuschEntry *list[1] = {&en.e};
    LteUlSubframeData sd = subframe_of(list, 1);
    rx.run(0, {grid}, &sd);
    const int sc0 = 12 * start_rb, c = 150 - sc0; // centre inside the range
    auto est = [&](int k) { return cd(tch[k].re, tch[k].im) * (double)rx.fft_len; };
    auto mean = [&](int a, int b) {
        cd s = 0;
        for (int k = a; k <= b; k++)
            s += h[sc0 + k];
        return s / (double)(b - a + 1);
    };
    for (int k = c - 2; k < c + 2; k++)
        EXPECT_LT(std::abs(est(k) - h[sc0 + k]), 1e-3) << k; // raw
    // Left segment 0..c-3 (length 28): points 24..27 take point 23's mean.
    for (int k = c - 6; k < c - 2; k++)
        EXPECT_LT(std::abs(est(k) - mean(c - 11, c - 3)), 1e-3) << k;
    EXPECT_LT(std::abs(est(10) - mean(6, 14)), 1e-3);
    for (int k = 0; k < 4; k++)
        EXPECT_LT(std::abs(est(k) - mean(0, 8)), 1e-3) << k;
    // Right segment c+2..m-1: its first points take the mean of c+2..c+10.
    for (int k = c + 2; k < c + 6; k++)
        EXPECT_LT(std::abs(est(k) - mean(c + 2, c + 10)), 1e-3) << k;
    EXPECT_EQ(en.e.crc_ok[0], 1);
}

} // namespace

namespace
{

// The UE sent data without the HARQ-ACK the receiver expects (a missed
// downlink assignment): the HARQ-ACK positions hold data, HARQ-ACK is
// reported as DTX nearly always, and the data still decodes.
TEST_F(PuschRx, MissingHarqAckIsDtx)
{
    const int n_rb_ul = 25;
    Rx rx(n_rb_ul, 1);
    ASSERT_NE(rx.d, nullptr);
    std::mt19937 rng(81);
    pusch_tx::Cell cell;
    cell.n_rb_ul = n_rb_ul;
    cell.n_id = 17;
    for (int o_ack : {1, 2, 4}) {
        int dtx = 0, crc = 0;
        const int trials = 10;
        for (int t = 0; t < trials; t++) {
            pusch_tx::Pusch p;
            p.ranges = {{1, 10}};
            p.mod = 2;
            p.rnti = 200 + t;
            p.tb = random_bytes(rng, get_transport_block_size(10, 9));
            const auto grid = pusch_tx::build_pusch(cell, p, nullptr);
            pusch_tx::Pusch expected = p;
            expected.ack.assign(o_ack, 0);
            Entry en(expected);
            LteUlPuschEntry *list[1] = {&en.e};
            LteUlSubframeData sd = subframe_of(list, 1);
            Channel ch;
            ch.noise = 0.02;
            ch.seed = (unsigned)t + 1;
            rx.run(0, apply(grid, n_rb_ul, 7, 1, ch), &sd);
            bool all_dtx = true;
            for (int b = 0; b < o_ack; b++)
                all_dtx = all_dtx && en.ack[b] == LTE_UCI_DTX;
            dtx += all_dtx;
            crc += en.e.crc_ok[0];
        }
        EXPECT_GE(dtx, trials - 1) << o_ack;
        EXPECT_EQ(crc, trials) << o_ack;
    }
}

} // namespace
