// PUCCH reception: signals of an independent numpy test UE (pucch_ref.py,
// written from TS 38.211 6.3.2 and 6.4.1.3, TS 38.213 9.2.3 / 9.2.5 and
// TS 38.212 6.3.1) through a flat channel per antenna and hop with noise,
// decoded by the receiver's PUCCH loop at the slot end: every format, hopping
// on and off, 1 to 14 symbols, 1 to 200 payload bits, 1 to 4 antennas; the
// same through the receive stream and the loopback radio. Format 0 and 1
// decision rules, thresholds and SNR; missing symbols; noise-only decisions.
#include "../../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "../lte_dl/lte_dl_radio.h"
#include "nr_demod_fixture.h"
#include "test_util.h"

#include "libltephy/nr_pucch_rx.h"
#include "libltephy/phy_lib.h"
#include "libltephy/pn.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using nrdec_test::Ev;
using nrdec_test::Rx;

namespace
{
using cf = std::complex<double>;
constexpr const char *PYTHON = "/usr/bin/python3";

// One PUCCH of a test: the receiver's record and what the UE sends.
struct Case {
    NrPucchRx pu{};
    std::vector<uint8_t> payload;
    std::vector<uint8_t> out; // the record's output bits
    int e = 0;                // coded bits (formats 2 to 4)
    std::string what;
};

// The transmitter's parameters, taken from the record.
std::string
ref_line(const Case &c, int n_rb, int n_s)
{
    const NrPucchRx &p = c.pu;
    std::ostringstream s;
    s << "fmt=" << p.format << " n_rb=" << n_rb << " n_s=" << n_s << " start=" << (int)p.start_symb
      << " n_symb=" << (int)p.n_symb << " hop=" << (int)p.second_hop << " prb0=" << p.start_prb[0]
      << " prb1=" << p.start_prb[1] << " hop_id=" << p.hopping_id
      << " hop_mode=" << (int)p.hopping_mode;
    if (p.format <= 1)
        s << " m0=" << (int)p.m0 << " sr=" << (int)p.sr_flag << " occ=" << (int)p.occ_idx;
    else if (p.format == 2)
        s << " n_prb=" << (int)p.f2.n_prb << " rnti=" << p.f2.rnti << " n_id=" << p.f2.n_id
          << " dmrs_id=" << p.f2.dmrs_id;
    else
        s << " n_prb=" << (int)p.f34.n_prb << " rnti=" << p.f34.rnti << " n_id=" << p.f34.n_id
          << " dmrs_id=" << p.f34.dmrs_id << " pi2=" << (int)p.f34.pi2_bpsk
          << " type2=" << (int)p.f34.dmrs_type2 << " add_dmrs=" << (int)p.f34.add_dmrs
          << " n_sf=" << (int)p.f34.n_sf << " occ=" << (int)p.f34.occ_idx;
    s << " bits=";
    for (uint8_t b : c.payload)
        s << (char)('0' + b);
    return s.str();
}

// The slot grids (14 x n_sc, one line per case) of the numpy test UE.
bool
run_test_ue(const std::vector<std::string> &lines, int n_sc, std::vector<std::vector<cf>> &out,
            std::string &why)
{
    const std::string phi = norvex_test::data_path("3gpp/nr/nr_low_papr_phi_12.txt");
    const std::string rm = norvex_test::data_path("3gpp/rm_32_O_basis.txt");
    const std::string q = norvex_test::data_path("3gpp/nr_polar_reliability_q1024.txt");
    if (phi.empty() || rm.empty() || q.empty()) {
        why = norvex_test::data_missing(phi.empty() ? "3gpp/nr/nr_low_papr_phi_12.txt"
                                        : rm.empty() ? "3gpp/rm_32_O_basis.txt"
                                                     : "3gpp/nr_polar_reliability_q1024.txt");
        return false;
    }
    if (norvex_test::data_path("3gpp/nr/nr_low_papr_phi_24.txt").empty()) {
        why = norvex_test::data_missing("3gpp/nr/nr_low_papr_phi_24.txt");
        return false;
    }
    const std::string args = phi.substr(0, phi.rfind('/')) + " " + rm + " " + q.substr(0, q.rfind('/'));
    static const bool have_numpy =
            access(PYTHON, X_OK) == 0 &&
            system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) == 0;
    if (!have_numpy) {
        why = "/usr/bin/python3 with numpy not available";
        return false;
    }
    const std::string in_path = "pucch_ref_in_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(in_path);
        for (const auto &l : lines)
            f << l << "\n";
    }
    int st = 0;
    const std::string res = norvex_test::run_command(std::string(PYTHON) + " " + NORVEX_SOURCE_DIR +
                                                             "/tests/libltephy/nr_dec/pucch_ref.py " +
                                                             args + " < " + in_path,
                                                     &st);
    unlink(in_path.c_str());
    if (st != 0) {
        why = "PUCCH test UE failed";
        return false;
    }
    std::istringstream ss(res);
    std::string line;
    out.clear();
    while (std::getline(ss, line)) {
        std::istringstream ls(line);
        std::vector<cf> g;
        g.reserve((size_t)14 * n_sc);
        double re, im;
        while (ls >> re >> im)
            g.emplace_back(re, im);
        if ((int)g.size() != 14 * n_sc) {
            why = "PUCCH test UE: short grid";
            return false;
        }
        out.push_back(std::move(g));
    }
    if (out.size() != lines.size()) {
        why = "PUCCH test UE: missing grids";
        return false;
    }
    return true;
}

void
init_phy()
{
    static bool done = false;
    if (!done) {
        phy_lib_init();
        done = true;
    }
}

// The same, each line computed once per run.
bool
reference_grids(const std::vector<std::string> &lines, int n_sc, std::vector<std::vector<cf>> &out,
                std::string &why)
{
    static std::map<std::string, std::vector<cf>> cache;
    std::vector<std::string> todo;
    for (const auto &l : lines)
        if (!cache.count(l) && std::find(todo.begin(), todo.end(), l) == todo.end())
            todo.push_back(l);
    if (!todo.empty()) {
        std::vector<std::vector<cf>> got;
        if (!run_test_ue(todo, n_sc, got, why))
            return false;
        for (size_t i = 0; i < todo.size(); i++)
            cache[todo[i]] = std::move(got[i]);
    }
    out.clear();
    for (const auto &l : lines)
        out.push_back(cache[l]);
    return true;
}

// A receiver whose slot grid the test writes: the PUCCH loop runs through
// the real slot completion on that grid.
struct GridRx {
    static constexpr int k_rate = 8, k_mu = 1;
    Rx rx;
    int n_ant, n_rb, n_sc;
    float power_scale = 1.0f;
    std::vector<CFloat> grid;

    GridRx(int ant, int rb) : rx(k_rate, k_mu, ant, rb), n_ant(ant), n_rb(rb), n_sc(12 * rb)
    {
        init_phy();
        grid.resize((size_t)14 * n_ant * n_sc);
    }
    bool create()
    {
        if (!rx.create())
            return false;
        NrDemodStatus st;
        nr_demod_get_status(rx.d, &st);
        power_scale = st.power_scale;
        // No slot started: no rotation until a test sets one.
        for (int l = 0; l < 14; l++)
            rx.d->rot[l] = CFloat{1.0f, 0.0f};
        return true;
    }
    // Grid amplitude of a unit received value.
    double amp() const
    {
        return 1.0 / std::sqrt((double)power_scale);
    }
    // Zero grid plus complex noise of variance noise_var per RE (also the
    // guard-band energies the noise level is measured from).
    void clear(double noise_var, std::mt19937 &rng)
    {
        std::normal_distribution<double> nd(0.0, std::sqrt(noise_var / 2) * amp());
        for (auto &v : grid)
            v = noise_var > 0 ? CFloat{(float)nd(rng), (float)nd(rng)} : CFloat{0, 0};
        const float e = (float)(6.0 * noise_var * amp() * amp());
        for (int i = 0; i < n_ant * 14 * 2; i++)
            rx.d->noise[i] = noise_var > 0 ? e : 0.0f;
    }
    // Adds a transmitted slot grid through gain g[a][hop] (the second hop
    // from symbol first_hop2 on), turned by slope cycles per subcarrier
    // (a delayed path: frequency-selective).
    void add(const std::vector<cf> &tx, const std::vector<std::array<cf, 2>> &g, int first_hop2,
             double slope = 0)
    {
        for (int l = 0; l < 14; l++)
            for (int a = 0; a < n_ant; a++) {
                const cf gg = g[(size_t)a][l >= first_hop2 ? 1 : 0] * amp();
                CFloat *row = &grid[(size_t)(l * n_ant + a) * n_sc];
                for (int k = 0; k < n_sc; k++) {
                    const cf v = tx[(size_t)l * n_sc + k] * gg *
                                 std::polar(1.0, 2 * M_PI * slope * k);
                    row[k].re += (float)v.real();
                    row[k].im += (float)v.imag();
                }
            }
    }
    // Runs the slot end of slot n_s with the records.
    void complete(int n_s, NrPucchRx *list, int count, uint32_t missing = 0)
    {
        NrDemod *d = rx.d;
        nr_demod_set_pos(d, 7, n_s >> k_mu, n_s & ((1 << k_mu) - 1));
        d->grid = grid.data();
        d->ant_stride = n_sc;
        d->missing_mask = missing;
        nr_demod_pucch_start(d, list, count);
        nr_demod_slot_complete(d);
        d->grid = nullptr;
    }
};

std::vector<std::array<cf, 2>>
random_gains(int n_ant, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> ph(0, 2 * M_PI), mag(0.6, 1.4);
    std::vector<std::array<cf, 2>> g((size_t)n_ant);
    for (auto &x : g) {
        x[0] = std::polar(mag(rng), ph(rng));
        // The second hop sees a channel turned by about half a turn.
        x[1] = std::polar(mag(rng), std::arg(x[0]) + M_PI * 0.9);
    }
    return g;
}

std::vector<uint8_t>
random_bits(int n, std::mt19937 &rng)
{
    std::vector<uint8_t> b((size_t)n);
    for (auto &x : b)
        x = (uint8_t)(rng() & 1);
    return b;
}

// Coded bits of formats 2 to 4 (TS 38.212 6.3.1.4: E_tot).
int
coded_bits(const NrPucchRx &p)
{
    if (p.format == 2)
        return 16 * p.n_symb * p.f2.n_prb;
    static const int k_dmrs[2][11] = {{1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                                      {1, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4}};
    int d = k_dmrs[p.f34.add_dmrs][p.n_symb - 4];
    if (p.n_symb == 4 && p.second_hop)
        d = 2;
    const int m = p.format == 4 ? 12 / p.f34.n_sf : 12 * p.f34.n_prb;
    return (p.n_symb - d) * m * (p.f34.pi2_bpsk ? 1 : 2);
}

Case
base_case(int format, int n_symb, int start, int hop, int prb0, int prb1, std::mt19937 &rng)
{
    Case c;
    c.pu.format = format;
    c.pu.n_symb = (uint8_t)n_symb;
    c.pu.start_symb = (uint8_t)start;
    c.pu.second_hop = (uint8_t)hop;
    c.pu.start_prb[0] = (uint16_t)prb0;
    c.pu.start_prb[1] = (uint16_t)prb1;
    c.pu.hopping_id = (uint16_t)(rng() % 1024);
    c.pu.hopping_mode = (uint8_t)(rng() % 3);
    c.pu.dtx_detect = 1;
    c.pu.count_errors = 1;
    return c;
}

// The table of cases: every format and its options.
std::vector<Case>
all_cases(int n_rb)
{
    std::mt19937 rng(90);
    std::vector<Case> v;
    // Format 0: 1 and 2 symbols, hopping, HARQ-ACK with and without SR, every value.
    const int f0_sets[4][2] = {{0, 1}, {0, 2}, {1, 2}, {1, 3}};
    for (int shape = 0; shape < 3; shape++) {
        const int n = shape == 0 ? 1 : 2, hop = shape == 2;
        for (const auto &fs : f0_sets)
            for (int val = 0; val < (1 << fs[1]); val++) {
                Case c = base_case(0, n, 14 - n - (int)(rng() % 3), hop, (int)(rng() % n_rb),
                                   (int)(rng() % n_rb), rng);
                c.pu.m0 = (uint8_t)(rng() % 12);
                c.pu.sr_flag = (uint8_t)fs[0];
                c.pu.n_data_bits = (uint8_t)fs[1];
                for (int i = 0; i < fs[1]; i++)
                    c.payload.push_back((uint8_t)((val >> (fs[1] - 1 - i)) & 1));
                v.push_back(c);
            }
    }
    // Format 1: 4 to 14 symbols, hopping on and off, SR only, 1 and 2 bits.
    for (int n = 4; n <= 14; n++)
        for (int hop = 0; hop < 2; hop++) {
            Case c = base_case(1, n, (int)(rng() % (15 - n)), hop, (int)(rng() % n_rb),
                               (int)(rng() % n_rb), rng);
            c.pu.m0 = (uint8_t)(rng() % 12);
            // The cover index below the smallest spreading factor of the PUCCH.
            const int min_sf = hop ? std::max(1, (n / 2) / 2) : n / 2;
            c.pu.occ_idx = (uint8_t)(rng() % min_sf);
            c.pu.n_data_bits = (uint8_t)((n + hop) % 3);
            c.payload = random_bits(c.pu.n_data_bits, rng);
            v.push_back(c);
        }
    // Format 2: 1 to 16 PRBs, 1 and 2 symbols, hopping, Reed-Muller and polar payloads.
    const int f2_set[][4] = {{1, 1, 0, 3},  {1, 2, 1, 4},   {2, 1, 0, 11},  {2, 2, 0, 12},
                             {3, 2, 1, 19}, {4, 1, 0, 20},  {4, 2, 1, 40},  {8, 2, 0, 100},
                             {16, 2, 1, 200}, {16, 1, 0, 100}, {6, 2, 0, 7}, {5, 1, 0, 9}};
    for (const auto &f : f2_set) {
        const int n_prb = f[0], n = f[1], hop = f[2] && n == 2;
        Case c = base_case(2, n, (int)(rng() % (15 - n)), hop, (int)(rng() % (n_rb - n_prb + 1)),
                           (int)(rng() % (n_rb - n_prb + 1)), rng);
        c.pu.f2.n_prb = (uint8_t)n_prb;
        c.pu.f2.rnti = (uint16_t)(rng() % 65520 + 1);
        c.pu.f2.n_id = (uint16_t)(rng() % 1024);
        c.pu.f2.dmrs_id = (uint16_t)(rng() % 65536);
        c.pu.n_data_bits = (uint8_t)f[3];
        c.payload = random_bits(f[3], rng);
        v.push_back(c);
    }
    // Format 3: every PRB count, lengths 4 to 14, hopping, additional DMRS,
    // QPSK and pi/2-BPSK.
    const int f3_prb[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 15, 16};
    for (int i = 0; i < 24; i++) {
        const int n_prb = f3_prb[i % 12], n = 4 + (i * 7) % 11, hop = (i / 2) % 2;
        Case c = base_case(3, n, (int)(rng() % (15 - n)), hop, (int)(rng() % (n_rb - n_prb + 1)),
                           (int)(rng() % (n_rb - n_prb + 1)), rng);
        c.pu.f34.n_prb = (uint8_t)n_prb;
        c.pu.f34.pi2_bpsk = (uint8_t)(i % 3 == 0);
        c.pu.f34.add_dmrs = (uint8_t)((i / 4) % 2);
        c.pu.f34.rnti = (uint16_t)(rng() % 65520 + 1);
        c.pu.f34.n_id = (uint16_t)(rng() % 1024);
        const int e = coded_bits(c.pu);
        const int k = std::min(200, std::max(3, (int)(rng() % (e / 3 + 1))));
        c.pu.n_data_bits = (uint8_t)k;
        c.payload = random_bits(k, rng);
        v.push_back(c);
    }
    // Format 3 with the type-2 DMRS of pi/2-BPSK.
    for (int n_prb : {3, 4, 8}) {
        const int n = 8 + n_prb % 5;
        Case c = base_case(3, n, 14 - n, n_prb == 4, (int)(rng() % (n_rb - n_prb + 1)),
                           (int)(rng() % (n_rb - n_prb + 1)), rng);
        c.pu.f34.n_prb = (uint8_t)n_prb;
        c.pu.f34.pi2_bpsk = 1;
        c.pu.f34.dmrs_type2 = 1;
        c.pu.f34.dmrs_id = (uint16_t)(rng() % 65536);
        c.pu.f34.rnti = (uint16_t)(rng() % 65520 + 1);
        c.pu.f34.n_id = (uint16_t)(rng() % 1024);
        c.pu.n_data_bits = (uint8_t)(10 + n_prb);
        c.payload = random_bits(c.pu.n_data_bits, rng);
        v.push_back(c);
    }
    // Format 4: spreading factors 2 and 4, every cover, QPSK and pi/2-BPSK.
    for (int i = 0; i < 12; i++) {
        const int n_sf = i < 4 ? 2 : 4, n = 4 + (i * 5) % 11, hop = i % 2;
        Case c = base_case(4, n, (int)(rng() % (15 - n)), hop, (int)(rng() % n_rb),
                           (int)(rng() % n_rb), rng);
        c.pu.f34.n_prb = 1;
        c.pu.f34.n_sf = (uint8_t)n_sf;
        c.pu.f34.occ_idx = (uint8_t)(i % n_sf);
        c.pu.f34.pi2_bpsk = (uint8_t)((i / 2) % 2);
        c.pu.f34.add_dmrs = (uint8_t)(i % 3 == 0);
        c.pu.f34.rnti = (uint16_t)(rng() % 65520 + 1);
        c.pu.f34.n_id = (uint16_t)(rng() % 1024);
        const int e = coded_bits(c.pu);
        const int k = std::max(3, std::min(11 + i, e / 3));
        c.pu.n_data_bits = (uint8_t)k;
        c.payload = random_bits(k, rng);
        v.push_back(c);
    }
    for (auto &c : v) {
        c.out.assign(c.pu.n_data_bits, 9);
        c.pu.bits = c.out.data();
        if (c.pu.format >= 2)
            c.e = coded_bits(c.pu);
        std::ostringstream w;
        w << "format " << c.pu.format << " symbols " << (int)c.pu.start_symb << "+"
          << (int)c.pu.n_symb << " hop " << (int)c.pu.second_hop << " bits "
          << (int)c.pu.n_data_bits;
        c.what = w.str();
    }
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// Every format from the independent test UE, through the slot end
// ---------------------------------------------------------------------------

TEST(NrPucchRx, TestUeSignalsDecodeBack)
{
    const int n_rb = 25, n_s = 13;
    std::vector<Case> cases = all_cases(n_rb);
    std::vector<std::string> lines;
    for (const auto &c : cases)
        lines.push_back(ref_line(c, n_rb, n_s));
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids(lines, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(7);
    const double noise = 1e-3; // 30 dB below a unit RE
    for (int n_ant : {1, 2, 4}) {
        SCOPED_TRACE(n_ant);
        GridRx g(n_ant, n_rb);
        ASSERT_TRUE(g.create());
        for (size_t i = 0; i < cases.size(); i++) {
            // Every antenna count sees every format; each case one of them
            // (format 0 and 1 cases all of them).
            if (cases[i].pu.format >= 2 && (int)(i % 3) != (n_ant == 1 ? 0 : n_ant == 2 ? 1 : 2))
                continue;
            Case &c = cases[i];
            SCOPED_TRACE(c.what);
            g.clear(noise, rng);
            const int n1 = c.pu.second_hop ? c.pu.start_symb + c.pu.n_symb / 2 : 14;
            g.add(tx[i], random_gains(n_ant, rng), n1);
            std::fill(c.out.begin(), c.out.end(), 9);
            g.complete(n_s, &c.pu, 1);
            EXPECT_EQ(c.out, c.payload);
            EXPECT_EQ(c.pu.not_received, 0);
            if (c.pu.format <= 1) {
                EXPECT_GT(c.pu.snr_db, 20.0f);
            } else {
                EXPECT_EQ(c.pu.coded_bits, c.e);
                EXPECT_EQ(c.pu.bit_errors, 0);
            }
            EXPECT_GT(c.pu.signal_db, -5.0f);
            EXPECT_LT(c.pu.signal_db, 4.0f);
        }
        // The list came back with one kind-8 event per slot.
        auto ev = g.rx.of_kind(NR_DEMOD_EV_PUCCH);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().e.list.count, 1);
        EXPECT_EQ(ev.back().st.pucch_count, 0);
    }
}

// A delay turns the phase across the band: the long formats follow it with
// their per-PRB (formats 3, 4) and interpolated (format 2) estimates.
TEST(NrPucchRx, FrequencySelectiveChannel)
{
    const int n_rb = 25, n_s = 13;
    std::vector<Case> cases;
    for (const auto &c : all_cases(n_rb))
        if (c.pu.format >= 2 && (c.pu.format == 4 || c.pu.f2.n_prb >= 4 || c.pu.f34.n_prb >= 4))
            cases.push_back(c);
    std::vector<std::string> lines;
    for (auto &c : cases) {
        c.out.assign(c.pu.n_data_bits, 9);
        c.pu.bits = c.out.data();
        lines.push_back(ref_line(c, n_rb, n_s));
    }
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids(lines, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(12);
    GridRx g(2, n_rb);
    ASSERT_TRUE(g.create());
    int n_wide = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        Case &c = cases[i];
        SCOPED_TRACE(c.what);
        g.clear(1e-3, rng);
        // 0.003 cycles per subcarrier: 13 degrees within a PRB, a full turn
        // over 28 PRBs.
        g.add(tx[i], random_gains(2, rng), c.pu.second_hop ? c.pu.start_symb + c.pu.n_symb / 2 : 14,
              0.003);
        g.complete(n_s, &c.pu, 1);
        EXPECT_EQ(c.out, c.payload);
        n_wide += c.pu.format == 3 && c.pu.f34.n_prb >= 12;
    }
    EXPECT_GE(n_wide, 2);
}

// At a low SNR a long, low-rate PUCCH still decodes while some coded bits
// arrive flipped: the count lies between none and half of them.
TEST(NrPucchRx, ErrorCountAtLowSnr)
{
    const int n_rb = 20, n_s = 2;
    std::mt19937 rng(31);
    Case c = base_case(3, 14, 0, 1, 2, 3, rng);
    c.pu.f34.n_prb = 16;
    c.pu.f34.rnti = 0x1234;
    c.pu.f34.n_id = 3;
    c.pu.n_data_bits = 20;
    c.payload = random_bits(20, rng);
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids({ref_line(c, n_rb, n_s)}, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    GridRx g(1, n_rb);
    ASSERT_TRUE(g.create());
    c.out.assign(20, 9);
    c.pu.bits = c.out.data();
    g.clear(pow(10.0, 0.3), rng); // -3 dB
    g.add(tx[0], random_gains(1, rng), 7);
    g.complete(n_s, &c.pu, 1);
    EXPECT_EQ(c.out, c.payload);
    EXPECT_EQ(c.pu.coded_bits, 12 * 16 * 12 * 2);
    EXPECT_GT(c.pu.bit_errors, c.pu.coded_bits / 20);
    EXPECT_LT(c.pu.bit_errors, c.pu.coded_bits / 2);
}

// A phase rotation on the received symbols (the receiver's per-symbol
// rotation) is taken out before detection.
TEST(NrPucchRx, SymbolRotationIsRemoved)
{
    const int n_rb = 25, n_s = 13;
    std::vector<Case> all = all_cases(n_rb);
    std::vector<Case> cases;
    int seen[5] = {};
    for (const auto &c : all)
        if (!seen[c.pu.format]++ || (c.pu.format >= 3 && c.pu.second_hop && seen[c.pu.format] < 4))
            cases.push_back(c);
    std::vector<std::string> lines;
    for (auto &c : cases) {
        c.out.assign(c.pu.n_data_bits, 9);
        c.pu.bits = c.out.data();
        lines.push_back(ref_line(c, n_rb, n_s));
    }
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids(lines, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(11);
    GridRx g(2, n_rb);
    ASSERT_TRUE(g.create());
    for (size_t i = 0; i < cases.size(); i++) {
        Case &c = cases[i];
        SCOPED_TRACE(c.what);
        g.clear(1e-3, rng);
        g.add(tx[i], random_gains(2, rng), c.pu.second_hop ? c.pu.start_symb + c.pu.n_symb / 2 : 14);
        // Symbol l arrives turned by conj(rot(l)).
        CFloat rot[14];
        for (int l = 0; l < 14; l++) {
            const double a = 0.7 + 1.3 * l;
            rot[l] = CFloat{(float)cos(a), (float)sin(a)};
            for (int ant = 0; ant < 2; ant++)
                for (int k = 0; k < g.n_sc; k++) {
                    CFloat &y = g.grid[(size_t)(l * 2 + ant) * g.n_sc + k];
                    const float re = y.re * rot[l].re + y.im * rot[l].im;
                    const float im = y.im * rot[l].re - y.re * rot[l].im;
                    y = CFloat{re, im};
                }
        }
        memcpy(g.rx.d->rot, rot, sizeof(rot));
        std::fill(c.out.begin(), c.out.end(), 9);
        g.complete(n_s, &c.pu, 1);
        EXPECT_EQ(c.out, c.payload);
    }
}

// ---------------------------------------------------------------------------
// Format 0 and 1 rules
// ---------------------------------------------------------------------------

namespace
{
// Writes a format-0 style symbol: base sequence of the record's hop with
// cyclic shift index alpha, times gain, into PRB prb of symbol l.
void
put_shift(GridRx &g, NrDemod *d, const NrPucchRx &pu, int n_s, int l, int hop, int alpha, cf gain)
{
    int u, v;
    nr_pucch_hopping(&d->seq, &u, &v, n_s, hop, pu.hopping_id, pu.hopping_mode);
    CFloat r[12];
    nr_gen_base_sequence_short(&d->seq, r, 2, u, v);
    for (int a = 0; a < g.n_ant; a++)
        for (int k = 0; k < 12; k++) {
            const cf x = cf(r[k].re, r[k].im) * std::polar(1.0, 2 * M_PI * alpha * k / 12.0) *
                         gain * g.amp();
            CFloat &y = g.grid[(size_t)(l * g.n_ant + a) * g.n_sc + 12 * pu.start_prb[hop] + k];
            y.re += (float)x.real();
            y.im += (float)x.imag();
        }
}

// n_cs(n_s, l) mod 12 written here from TS 38.211 6.3.2.2.2 with the
// receiver's Gold bits (the sequence itself is checked by its own tests).
int
ncs12(int n_id, int n_s, int l)
{
    uint8_t c[8];
    lte_gen_pn_bits_at(c, 8, (uint32_t)n_id, (uint32_t)(8 * (14 * n_s + l)));
    int v = 0;
    for (int m = 0; m < 8; m++)
        v |= c[m] << m;
    return v % 12;
}
} // namespace

TEST(NrPucchRx, Format0SrExampleTiesAndNormalisers)
{
    GridRx g(1, 10);
    ASSERT_TRUE(g.create());
    NrDemod *d = g.rx.d;
    std::mt19937 rng(5);
    const int n_s = 6;
    uint8_t bits[3];
    NrPucchRx pu{};
    pu.format = 0;
    pu.n_symb = 1;
    pu.start_symb = 13;
    pu.start_prb[0] = 3;
    pu.hopping_id = 511;
    pu.m0 = 4;
    pu.sr_flag = 1;
    pu.n_data_bits = 3;
    pu.bits = bits;
    // The strongest shift is m_CS 10: candidate 5, bits 1, 0, 1.
    g.clear(0, rng);
    const int cs = ncs12(pu.hopping_id, n_s, 13);
    put_shift(g, d, pu, n_s, 13, 0, (cs + pu.m0 + 10) % 12, 1.0);
    g.complete(n_s, &pu, 1);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_NEAR(pu.signal_db, 0.0f, 0.01f); // 144 / 144
    // Equal metrics (all zero): the lowest candidate wins.
    g.clear(0, rng);
    g.complete(n_s, &pu, 1);
    EXPECT_EQ(pu.signal_db, -200.0f);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0, 0, 0}));
    // Two symbols without hopping add coherently: normaliser 576, a unit
    // signal stays at 0 dB; with hopping the hops add in energy (144 per hop).
    pu.sr_flag = 0;
    pu.n_data_bits = 2;
    pu.n_symb = 2;
    pu.start_symb = 12;
    for (int hop = 0; hop < 2; hop++) {
        pu.second_hop = (uint8_t)hop;
        pu.start_prb[1] = 7;
        g.clear(0, rng);
        for (int i = 0; i < 2; i++) {
            const int l = 12 + i, h = hop && i == 1;
            // Candidate 2 = m_CS 9 (bits 1, 0).
            put_shift(g, d, pu, n_s, l, h, (ncs12(pu.hopping_id, n_s, l) + pu.m0 + 9) % 12, 2.0);
        }
        g.complete(n_s, &pu, 1);
        EXPECT_EQ(std::vector<uint8_t>(bits, bits + 2), (std::vector<uint8_t>{1, 0})) << hop;
        EXPECT_NEAR(pu.signal_db, 10 * log10(4.0), 0.01) << hop;
    }
}

TEST(NrPucchRx, DtxThresholdsAreStrict)
{
    GridRx g(1, 10);
    ASSERT_TRUE(g.create());
    NrDemod *d = g.rx.d;
    std::mt19937 rng(3);
    const int n_s = 2;
    uint8_t bits[2];
    NrPucchRx pu{};
    pu.format = 0;
    pu.n_symb = 1;
    pu.start_symb = 5;
    pu.start_prb[0] = 1;
    pu.hopping_id = 9;
    pu.n_data_bits = 1;
    pu.bits = bits;
    pu.dtx_detect = 1;
    // A unit signal (0 dB) with the noise level set by the guard bands.
    auto run = [&](float noise_db) {
        g.clear(0, rng);
        put_shift(g, d, pu, n_s, 5, 0, (ncs12(9, n_s, 5) + 6) % 12, 1.0);
        const double e = pow(10.0, noise_db / 10) * 6 * g.amp() * g.amp();
        for (int i = 0; i < 28; i++)
            d->noise[i] = (float)e;
        bits[0] = 9;
        g.complete(n_s, &pu, 1);
        return bits[0];
    };
    // Far above and far below the -4 dB threshold.
    EXPECT_EQ(run(-10.0f), 1);
    EXPECT_NEAR(pu.snr_db, 10.0f, 0.01f);
    EXPECT_EQ(run(10.0f), 2);
    // At the threshold exactly (SNR == -4 dB, up to float rounding: set the
    // threshold to the SNR measured).
    run(4.0f);
    const float snr = pu.snr_db;
    d->config.pucch0_dtx_thr_db[0] = snr;
    EXPECT_EQ(run(4.0f), 1);
    d->config.pucch0_dtx_thr_db[0] = nextafterf(snr, 100.0f);
    EXPECT_EQ(run(4.0f), 2);
    d->config.pucch0_dtx_thr_db[0] = -4.0f;
    // Without DTX detection the decision stands.
    pu.dtx_detect = 0;
    EXPECT_EQ(run(10.0f), 1);
}

TEST(NrPucchRx, Format1HopSplitAndSrOnly)
{
    // N = 4 and 5 with hopping: DMRS and UCI on alternating symbols, the
    // second hop on its own PRB. Only the listed symbols carry a signal; the
    // detector must find the bits and a level of 0 dB (one unit RE).
    std::mt19937 rng(21);
    for (int n : {4, 5}) {
        GridRx g(2, 10);
        ASSERT_TRUE(g.create());
        NrDemod *d = g.rx.d;
        const int n_s = 9, l0 = 3;
        uint8_t bits[2];
        NrPucchRx pu{};
        pu.format = 1;
        pu.n_symb = (uint8_t)n;
        pu.start_symb = l0;
        pu.second_hop = 1;
        pu.start_prb[0] = 2;
        pu.start_prb[1] = 8;
        pu.hopping_id = 100;
        pu.m0 = 3;
        pu.n_data_bits = 2;
        pu.bits = bits;
        // Expected layout: hop 0 = offsets 0 (DMRS), 1 (UCI); hop 1 = offsets
        // 2 (DMRS), 3 (UCI), and for N = 5 offset 4 (DMRS).
        const cf d0 = cf(-1, 1) / std::sqrt(2.0); // bits 1, 0
        g.clear(0, rng);
        for (int off = 0; off < n; off++) {
            const int hop = off >= n / 2;
            const int l = l0 + off;
            const bool dmrs = off % 2 == 0;
            // The cover of a one-symbol set is 1; with two DMRS symbols in the
            // second hop, cover 0 is (1, 1).
            put_shift(g, d, pu, n_s, l, hop, (ncs12(100, n_s, l) + 3) % 12, dmrs ? cf(1) : d0);
        }
        g.complete(n_s, &pu, 1);
        EXPECT_EQ(bits[0], 1) << n;
        EXPECT_EQ(bits[1], 0) << n;
        EXPECT_NEAR(pu.signal_db, 0.0f, 0.01f) << n;
        // SR only: no bit is written, the level is measured.
        pu.n_data_bits = 0;
        bits[0] = bits[1] = 9;
        g.complete(n_s, &pu, 1);
        EXPECT_EQ(bits[0], 9);
        EXPECT_NEAR(pu.signal_db, 0.0f, 0.01f);
        // Nothing received: -200, SNR -200.
        g.clear(0, rng);
        g.complete(n_s, &pu, 1);
        EXPECT_EQ(pu.signal_db, -200.0f);
        EXPECT_EQ(pu.snr_db, -200.0f);
    }
}

// ---------------------------------------------------------------------------
// Missing symbols, records the receiver refuses, internal errors
// ---------------------------------------------------------------------------

TEST(NrPucchRx, MissingSymbolGivesNotReceived)
{
    GridRx g(1, 10);
    ASSERT_TRUE(g.create());
    std::mt19937 rng(1);
    g.clear(1e-2, rng);
    uint8_t b0[2] = {9, 9}, b1[20];
    NrPucchRx pu[2]{};
    pu[0].format = 1;
    pu[0].n_symb = 10;
    pu[0].start_symb = 4; // 4..13 holds the missing symbol 9
    pu[0].n_data_bits = 2;
    pu[0].bits = b0;
    pu[0].signal_db = 5;
    pu[1].format = 3; // 0..3: received
    pu[1].n_symb = 4;
    pu[1].f34.n_prb = 1;
    pu[1].n_data_bits = 20;
    pu[1].bits = b1;
    pu[1].count_errors = 1;
    g.complete(1, pu, 2, 1u << 9);
    EXPECT_EQ(b0[0], 2);
    EXPECT_EQ(b0[1], 2);
    EXPECT_EQ(pu[0].signal_db, -200.0f);
    EXPECT_EQ(pu[0].snr_db, -200.0f);
    EXPECT_EQ(pu[0].not_received, 1);
    EXPECT_EQ(pu[0].coded_bits, 0);
    EXPECT_EQ(pu[1].not_received, 0);
    // Noise only: the CRC fails, every bit 2, the errors count every coded bit.
    EXPECT_EQ(b1[0], 2);
    EXPECT_EQ(pu[1].coded_bits, 3 * 12 * 2); // 3 data symbols of QPSK
    EXPECT_EQ(pu[1].bit_errors, pu[1].coded_bits);
}

TEST(NrPucchRx, RecordsOutsideTheSlotOrCarrierAreNotDemodulated)
{
    GridRx g(1, 10);
    ASSERT_TRUE(g.create());
    std::mt19937 rng(1);
    g.clear(1e-2, rng);
    uint8_t b[8][12];
    NrPucchRx pu[7]{};
    for (int i = 0; i < 7; i++) {
        pu[i].format = 2;
        pu[i].n_symb = 2;
        pu[i].start_symb = 12;
        pu[i].f2.n_prb = 2;
        pu[i].n_data_bits = 12;
        pu[i].bits = b[i];
        memset(b[i], 9, 12);
    }
    pu[0].start_prb[0] = 9;  // PRBs 9 and 10 of a 10-PRB carrier
    pu[1].second_hop = 1;    // second hop off the carrier
    pu[1].start_prb[1] = 12;
    pu[2].start_symb = 13;   // symbols 13 and 14
    pu[3].format = 0;        // format 0 of 3 symbols
    pu[3].n_symb = 3;
    pu[3].n_data_bits = 1;
    pu[4].format = 4;        // spreading factor 3
    pu[4].n_symb = 4;
    pu[4].start_symb = 0;
    pu[4].f34.n_sf = 3;
    pu[5].f2.n_prb = 0;      // no PRB
    pu[6].hopping_id = 1024; // beyond n_ID 0..1023
    g.complete(1, pu, 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(b[i][0], 2) << i;
        EXPECT_EQ(pu[i].signal_db, -200.0f) << i;
    }
}

TEST(NrPucchRxDeath, InternalErrors)
{
    GridRx g(1, 10);
    ASSERT_TRUE(g.create());
    std::mt19937 rng(1);
    g.clear(1e-2, rng);
    uint8_t b[4];
    NrPucchRx pu{};
    pu.bits = b;
    pu.format = 2;
    pu.n_symb = 1;
    pu.f2.n_prb = 1;
    pu.n_data_bits = 2;
    EXPECT_DEATH(g.complete(1, &pu, 1), "pu->n_data_bits >= 3");
    pu.format = 4;
    pu.n_symb = 4;
    pu.f34.n_prb = 2;
    pu.f34.n_sf = 2;
    pu.n_data_bits = 4;
    EXPECT_DEATH(g.complete(1, &pu, 1), "n_prb == 1");
    pu.format = 0;
    pu.n_data_bits = 3;
    pu.n_symb = 1;
    EXPECT_DEATH(g.complete(1, &pu, 1), "pu->n_data_bits == 2");
    pu.sr_flag = 1;
    pu.n_data_bits = 1;
    EXPECT_DEATH(g.complete(1, &pu, 1), "pu->n_data_bits == 3");
    pu.format = 5;
    EXPECT_DEATH(g.complete(1, &pu, 1), "pu->format");
    pu.format = 1;
    pu.n_symb = 4;
    pu.second_hop = 1;
    pu.occ_idx = 1; // one symbol per set and hop
    pu.n_data_bits = 1;
    EXPECT_DEATH(g.complete(1, &pu, 1), "n_oc < n_symb");
}

// ---------------------------------------------------------------------------
// Format 2 DMRS by absolute PRB; format 3 hops kept apart
// ---------------------------------------------------------------------------

TEST(NrPucchRx, Format2PilotsFollowTheAbsolutePrb)
{
    // The same UE signal built for PRB 4 and placed at PRB 5 carries the
    // DMRS values of PRB 4, not the next four: it no longer decodes, while
    // the one built for PRB 5 does.
    const int n_rb = 10, n_s = 3;
    std::mt19937 rng(44);
    Case c = base_case(2, 2, 12, 0, 4, 4, rng);
    c.pu.f2.n_prb = 2;
    c.pu.f2.rnti = 1234;
    c.pu.f2.n_id = 77;
    c.pu.f2.dmrs_id = 999;
    c.pu.n_data_bits = 24;
    c.payload = random_bits(24, rng);
    Case c5 = c;
    c5.pu.start_prb[0] = c5.pu.start_prb[1] = 5;
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids({ref_line(c, n_rb, n_s), ref_line(c5, n_rb, n_s)}, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    // tx[0] moved up by one PRB.
    std::vector<cf> moved((size_t)14 * 12 * n_rb);
    for (int l = 0; l < 14; l++)
        for (int k = 0; k + 12 < 12 * n_rb; k++)
            moved[(size_t)l * 12 * n_rb + k + 12] = tx[0][(size_t)l * 12 * n_rb + k];
    GridRx g(1, n_rb);
    ASSERT_TRUE(g.create());
    std::vector<std::array<cf, 2>> gain(1, {cf(1), cf(1)});
    uint8_t out[24];
    c5.pu.bits = out;
    g.clear(1e-3, rng);
    g.add(tx[1], gain, 14);
    g.complete(n_s, &c5.pu, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), c5.payload);
    g.clear(1e-3, rng);
    g.add(moved, gain, 14);
    g.complete(n_s, &c5.pu, 1);
    EXPECT_EQ(out[0], 2);
}

// ---------------------------------------------------------------------------
// SNR against the injected SNR; noise-only decisions
// ---------------------------------------------------------------------------

TEST(NrPucchRx, SnrFollowsInjectedSnr)
{
    const int n_rb = 10, n_s = 5;
    std::mt19937 rng(8);
    Case c0 = base_case(0, 2, 12, 0, 3, 3, rng);
    c0.pu.n_data_bits = 2;
    c0.payload = {1, 1};
    Case c1 = base_case(1, 14, 0, 1, 1, 8, rng);
    c1.pu.n_data_bits = 2;
    c1.payload = {0, 1};
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids({ref_line(c0, n_rb, n_s), ref_line(c1, n_rb, n_s)}, 12 * n_rb, tx, why))
        NORVEX_SKIP(why);
    GridRx g(2, n_rb);
    ASSERT_TRUE(g.create());
    uint8_t out[2];
    for (double snr : {0.0, 10.0}) {
        for (int f = 0; f < 2; f++) {
            Case &c = f ? c1 : c0;
            c.pu.bits = out;
            double sum = 0;
            const int n_slots = 20;
            for (int t = 0; t < n_slots; t++) {
                g.clear(pow(10.0, -snr / 10), rng);
                std::vector<std::array<cf, 2>> gain(2, {cf(1), cf(0, 1)});
                g.add(tx[(size_t)f], gain, c.pu.second_hop ? 7 : 14);
                g.complete(n_s, &c.pu, 1);
                sum += c.pu.snr_db;
            }
            EXPECT_NEAR(sum / n_slots, snr, 1.0) << "format " << f << " injected " << snr;
        }
    }
}

TEST(NrPucchRx, NoiseOnlyDecisionRates)
{
    // Slots of noise only, DTX detection on: how often something other than
    // 2 comes out, beside the configured thresholds.
    GridRx g(2, 10);
    ASSERT_TRUE(g.create());
    std::mt19937 rng(13);
    struct Kind {
        const char *name;
        NrPucchRx pu;
        float thr;
        int hits;
    };
    std::vector<Kind> kinds(5);
    for (auto &k : kinds) {
        k.pu = NrPucchRx{};
        k.pu.dtx_detect = 1;
        k.hits = 0;
    }
    kinds[0].name = "format 0, 1 symbol, 2 bits";
    kinds[0].pu.format = 0;
    kinds[0].pu.n_symb = 1;
    kinds[0].pu.start_symb = 13;
    kinds[0].pu.n_data_bits = 2;
    kinds[0].thr = g.rx.d->config.pucch0_dtx_thr_db[0];
    kinds[1] = kinds[0];
    kinds[1].name = "format 0, 2 symbols, 2 bits";
    kinds[1].pu.n_symb = 2;
    kinds[1].pu.start_symb = 12;
    kinds[1].thr = g.rx.d->config.pucch0_dtx_thr_db[1];
    kinds[2].name = "format 1, 14 symbols, 2 bits";
    kinds[2].pu.format = 1;
    kinds[2].pu.n_symb = 14;
    kinds[2].pu.start_prb[0] = 1;
    kinds[2].pu.n_data_bits = 2;
    kinds[2].thr = g.rx.d->config.pucch1_dtx_thr_db;
    kinds[3].name = "format 2, 2 PRBs, 6 bits (Reed-Muller)";
    kinds[3].pu.format = 2;
    kinds[3].pu.n_symb = 2;
    kinds[3].pu.start_symb = 12;
    kinds[3].pu.start_prb[0] = 2;
    kinds[3].pu.f2.n_prb = 2;
    kinds[3].pu.n_data_bits = 6;
    kinds[3].thr = NAN;
    kinds[4].name = "format 3, 1 PRB, 20 bits (polar, CRC)";
    kinds[4].pu.format = 3;
    kinds[4].pu.n_symb = 14;
    kinds[4].pu.start_prb[0] = 5;
    kinds[4].pu.f34.n_prb = 1;
    kinds[4].pu.n_data_bits = 20;
    kinds[4].thr = NAN;
    std::vector<std::vector<uint8_t>> out(kinds.size(), std::vector<uint8_t>(20));
    std::vector<NrPucchRx> list;
    for (size_t i = 0; i < kinds.size(); i++) {
        kinds[i].pu.bits = out[i].data();
        list.push_back(kinds[i].pu);
    }
    const int n_slots = 200;
    for (int t = 0; t < n_slots; t++) {
        g.clear(1.0, rng);
        g.complete(t % 20, list.data(), (int)list.size());
        for (size_t i = 0; i < kinds.size(); i++)
            kinds[i].hits += out[i][0] != 2;
    }
    for (const auto &k : kinds) {
        const double rate = (double)k.hits / n_slots;
        printf("[ noise only ] %-40s decisions %5.3f", k.name, rate);
        if (!std::isnan(k.thr))
            printf("  (DTX below %.1f dB SNR)\n", k.thr);
        else
            printf("  (UCI DTX test / CRC)\n");
        // Far from deciding on noise: the thresholds sit well above noise.
        EXPECT_LT(rate, 0.2) << k.name;
    }
    // CRC-11 passes about 1 word in 2048.
    EXPECT_LE(kinds[4].hits, 2);
}

// ---------------------------------------------------------------------------
// Through the receive stream and the loopback radio
// ---------------------------------------------------------------------------

TEST(NrPucchRx, ThroughTheReceiveStreamAndLoopbackRadio)
{
    // 2 x 1.92 MHz, 30 kHz: FFT of 128, 6 PRBs, 2 antennas. Five PUCCHs of
    // the five formats share one slot.
    const int a = 2, mu = 1, n_ant = 2, n_rb = 6, n_fft = 128, slot_len = 1920, target = 3;
    const int n_sc = 12 * n_rb;
    std::mt19937 rng(77);
    std::vector<Case> cs;
    {
        Case c = base_case(1, 14, 0, 1, 0, 5, rng); // PRB 0, then PRB 5
        c.pu.m0 = 2;
        c.pu.n_data_bits = 2;
        c.payload = {1, 0};
        cs.push_back(c);
        c = base_case(0, 2, 12, 0, 1, 1, rng); // PRB 1, symbols 12, 13
        c.pu.m0 = 5;
        c.pu.sr_flag = 1;
        c.pu.n_data_bits = 3;
        c.payload = {0, 1, 1};
        cs.push_back(c);
        c = base_case(4, 10, 0, 0, 1, 1, rng); // PRB 1, symbols 0..9
        c.pu.f34.n_prb = 1;
        c.pu.f34.n_sf = 2;
        c.pu.f34.occ_idx = 1;
        c.pu.f34.rnti = 0x4601;
        c.pu.f34.n_id = 11;
        c.pu.n_data_bits = 11;
        c.payload = random_bits(11, rng);
        cs.push_back(c);
        c = base_case(2, 2, 12, 0, 2, 2, rng); // PRBs 2, 3, symbols 12, 13
        c.pu.f2.n_prb = 2;
        c.pu.f2.rnti = 0x4602;
        c.pu.f2.n_id = 12;
        c.pu.f2.dmrs_id = 13;
        c.pu.n_data_bits = 22;
        c.payload = random_bits(22, rng);
        cs.push_back(c);
        c = base_case(3, 14, 0, 0, 4, 4, rng); // PRB 4
        c.pu.f34.n_prb = 1;
        c.pu.f34.pi2_bpsk = 1;
        c.pu.f34.rnti = 0x4603;
        c.pu.f34.n_id = 14;
        c.pu.n_data_bits = 12;
        c.payload = random_bits(12, rng);
        cs.push_back(c);
    }
    std::vector<std::string> lines;
    for (const auto &c : cs)
        lines.push_back(ref_line(c, n_rb, target));
    std::vector<std::vector<cf>> tx;
    std::string why;
    if (!reference_grids(lines, n_sc, tx, why))
        NORVEX_SKIP(why);
    // One slot of samples per antenna: the sum of the five signals through
    // a gain per antenna, plus noise (30 dB below a unit RE per bin).
    const cf gain[2] = {std::polar(1.0, 0.4), std::polar(0.8, -2.0)};
    std::vector<std::vector<CFloat>> slot_x((size_t)n_ant, std::vector<CFloat>((size_t)slot_len));
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5e-3 / n_fft));
    for (int ant = 0; ant < n_ant; ant++) {
        int pos = 0;
        for (int l = 0; l < 14; l++) {
            const int cp = 9 + (l == 0 ? 2 : 0);
            std::vector<cf> t((size_t)n_fft);
            for (int n = 0; n < n_fft; n++) {
                cf v = 0;
                for (int k = 0; k < n_sc; k++) {
                    cf x = 0;
                    for (const auto &g : tx)
                        x += g[(size_t)l * n_sc + k];
                    if (x != cf(0))
                        v += x * gain[ant] *
                             std::polar(1.0, 2 * M_PI * (k - n_sc / 2) * n / (double)n_fft);
                }
                t[(size_t)n] = v / (double)n_fft;
            }
            for (int n = 0; n < cp + n_fft; n++) {
                const cf v = t[(size_t)((n - cp + n_fft) % n_fft)] + cf(nd(rng), nd(rng));
                slot_x[(size_t)ant][(size_t)(pos + n)] = CFloat{(float)v.real(), (float)v.imag()};
            }
            pos += cp + n_fft;
        }
        ASSERT_EQ(pos, slot_len);
    }
    const int n_slots = 8;
    std::vector<std::vector<CFloat>> x((size_t)n_ant);
    {
        dl_ref::Radio radio;
        ASSERT_TRUE(radio.open(n_ant, a * 1920000)) << "trx_loopback.so beside " << NORVEX_BIN_DIR;
        for (int i = 0; i < n_slots; i++) {
            const CFloat *p[2] = {slot_x[0].data(), slot_x[1].data()};
            dl_ref::Radio::write(&radio, p, slot_len, (int64_t)i * slot_len, 0);
            auto back = radio.read(slot_len);
            ASSERT_EQ((int)back[0].size(), slot_len) << i;
            for (int ant = 0; ant < n_ant; ant++)
                x[(size_t)ant].insert(x[(size_t)ant].end(), back[(size_t)ant].begin(),
                                      back[(size_t)ant].end());
        }
    }
    init_phy();
    Rx r(a, mu, n_ant, n_rb);
    ASSERT_TRUE(r.create());
    std::vector<NrPucchRx> list;
    std::vector<std::vector<uint8_t>> out(cs.size());
    for (size_t i = 0; i < cs.size(); i++) {
        out[i].assign(cs[i].pu.n_data_bits, 9);
        list.push_back(cs[i].pu);
        list.back().bits = out[i].data();
    }
    bool handed = false;
    r.on_slot = [&](const NrDemodEvent &e) {
        if (!handed && e.slot.slot == target) {
            nr_demod_pucch_start(r.d, list.data(), (int)list.size());
            handed = true;
        }
    };
    r.push(n_slots * slot_len, &x);
    ASSERT_TRUE(handed);
    bool back = false;
    for (const auto &e : r.of_kind(NR_DEMOD_EV_PUCCH))
        back |= e.e.list.list == list.data() && e.e.list.count == (int)list.size();
    ASSERT_TRUE(back);
    for (size_t i = 0; i < cs.size(); i++) {
        SCOPED_TRACE(cs[i].pu.format);
        EXPECT_EQ(out[i], cs[i].payload);
        EXPECT_EQ(list[i].not_received, 0);
        if (cs[i].pu.format <= 1) {
            EXPECT_GT(list[i].snr_db, 20.0f);
        }
    }
}
