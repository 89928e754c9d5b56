// SRS reception: signals of an independent numpy test UE (srs_ref.py, written
// from TS 38.211 6.4.1.4: sequences, hopping, combs, cyclic shifts and the
// frequency position of C_SRS) through static channels of 1 to 4 ports on 1
// to 8 antennas, received by the slot end: the stored estimates equal the
// channel, SNR, level and timing offset follow the injected values; missing
// symbols; non-codebook sets. The rank, precoder and CQI search against a
// numpy codebook and capacity computation; the uplink codebook tables.
#include "../../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "nr_demod_fixture.h"
#include "test_util.h"

#include "libltephy/nr_bler_model.h"
#include "libltephy/nr_srs_rx.h"
#include "libltephy/phy_lib.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using nrdec_test::Rx;

namespace
{
using cf = std::complex<double>;
constexpr const char *PYTHON = "/usr/bin/python3";

// The check runs once per process because the result sits in a function-local static. The access()
// test comes first, so no shell is started when the interpreter is absent. Both parts must hold,
// and a false result turns the tests that need the Python helper into skips through run_ref().
bool
have_numpy()
{
    static const bool ok =
            access(PYTHON, X_OK) == 0 &&
            system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) == 0;
    return ok;
}

// Runs srs_ref.py with @p mode and the input lines; its output lines.
bool
run_ref(const std::string &mode, const std::vector<std::string> &lines,
        std::vector<std::string> &out, std::string &why)
{
    if (!have_numpy()) {
        why = "/usr/bin/python3 with numpy not available";
        return false;
    }
    // Stays empty for modes other than "tx", so the command line then carries the mode alone. For
    // "tx" it becomes the folder of the reference tables, which is cut from the path of the
    // bandwidth table at its last slash.
    std::string arg;
    if (mode == "tx") {
        for (const char *f : {"3gpp/nr/nr_low_papr_phi_12.txt", "3gpp/nr/nr_low_papr_phi_24.txt",
                              "3gpp/nr/nr_srs_bandwidth_config.txt"}) {
            const std::string p = norvex_test::data_path(f);
            if (p.empty()) {
                why = norvex_test::data_missing(f);
                return false;
            }
            if (std::string(f).find("bandwidth") != std::string::npos)
                arg = p.substr(0, p.rfind('/'));
        }
        // The phi tables and the bandwidth table must sit in one folder.
        if (norvex_test::data_path("3gpp/nr/nr_low_papr_phi_12.txt").rfind(arg, 0) != 0) {
            why = "SRS test UE: reference tables in different folders";
            return false;
        }
    }
    // The process id in the name keeps test binaries that run at the same time in one working
    // directory from overwriting each other's input.
    const std::string in_path = "srs_ref_in_" + std::to_string(getpid()) + ".txt";
    {
        // The inner block ends the stream's life before the command starts. Without it the last
        // lines could still sit in the stream buffer while the script reads the file.
        std::ofstream f(in_path);
        for (const auto &l : lines)
            f << l << "\n";
    }
    int st = 0;
    const std::string res = norvex_test::run_command(
            std::string(PYTHON) + " " + NORVEX_SOURCE_DIR + "/tests/libltephy/nr_dec/srs_ref.py " +
                    mode + " " + arg + " < " + in_path,
            &st);
    // Removed before the status is looked at, so a failed run leaves no input file behind either.
    unlink(in_path.c_str());
    if (st != 0) {
        why = "SRS test UE failed";
        return false;
    }
    std::istringstream ss(res);
    std::string line;
    // Cleared only after the command succeeded. On every earlier return the caller's vector keeps
    // its old content, and the reason is in why.
    out.clear();
    while (std::getline(ss, line))
        out.push_back(line);
    return true;
}

void
init_phy()
{
    // Each SrsGrid constructor comes through here, so the flag limits the library initialisation
    // to one call per process.
    static bool done = false;
    if (!done) {
        phy_lib_init();
        done = true;
    }
}

// What the test UE sends for one SRS: its parameters and, from the numpy
// transmitter, the start PRB, the width and one slot grid per port.
struct Ue {
    // These values describe the SRS to both sides: line() sends them to the script and record_of()
    // copies them into the receiver's record.
    int ports = 1, comb = 2, koff = 0, ncs = 0, l0 = 13, nsym = 1, hop = 0, nid = 0;
    // These four go to the script only. The receiver is given their outcome instead, the start_prb
    // and l_crb that transmit() reads back, so a record is meaningful only after transmit() has
    // filled the Ue.
    int csrs = 0, bsrs = 0, nrrc = 0, nshift = 0;
    int start_prb = 0, l_crb = 0;
    std::vector<std::vector<cf>> grid; // per port, 14 x n_sc
    std::string line(int n_rb, int n_s) const
    {
        std::ostringstream s;
        s << "n_rb=" << n_rb << " n_s=" << n_s << " ports=" << ports << " comb=" << comb
          << " koff=" << koff << " ncs=" << ncs << " l0=" << l0 << " nsym=" << nsym
          << " hop=" << hop << " nid=" << nid << " csrs=" << csrs << " bsrs=" << bsrs
          << " nrrc=" << nrrc << " nshift=" << nshift;
        return s.str();
    }
};

// Sends all UEs to the script in one run and parses the reply in the same order: for each UE one
// header line with start PRB and width, then one line per port. It returns false with a reason in
// why when the script fails or lines are missing, and UEs parsed before that point keep their new
// grids.
bool
transmit(std::vector<Ue> &ues, int n_rb, int n_s, std::string &why)
{
    std::vector<std::string> lines;
    for (const Ue &u : ues)
        lines.push_back(u.line(n_rb, n_s));
    std::vector<std::string> out;
    if (!run_ref("tx", lines, out, why))
        return false;
    size_t pos = 0;
    for (Ue &u : ues) {
        if (pos >= out.size()) {
            why = "SRS test UE: short output";
            return false;
        }
        std::istringstream h(out[pos++]);
        h >> u.start_prb >> u.l_crb;
        u.grid.clear();
        for (int p = 0; p < u.ports; p++) {
            if (pos >= out.size()) {
                why = "SRS test UE: short output";
                return false;
            }
            std::istringstream ls(out[pos++]);
            std::vector<cf> g;
            double re, im;
            // Each port line is a flat list of real and imaginary parts, symbol after symbol. For
            // 64 PRBs the size check below asks for 14 x 12 x 64 = 10752 pairs, so a truncated
            // line is reported here and does not become an out-of-range read in add().
            while (ls >> re >> im)
                g.emplace_back(re, im);
            if ((int)g.size() != 14 * 12 * n_rb) {
                why = "SRS test UE: short grid";
                return false;
            }
            u.grid.push_back(std::move(g));
        }
    }
    return true;
}

// A receiver whose slot grid the test writes; the SRS loop runs through the
// real slot end on it.
struct SrsGrid {
    // The rate counts in units of 1.92 MHz: 16 gives 30.72 MHz, which at the 30 kHz spacing of
    // k_mu = 1 is an FFT of 1024. The widest carrier built here, 64 PRBs or 768 subcarriers, fits
    // into that.
    static constexpr int k_rate = 16, k_mu = 1;
    Rx rx;
    int n_ant, n_rb, n_sc;
    float power_scale = 1.0f, amp_scale = 1.0f;
    std::vector<CFloat> grid;

    // The slot grid holds one row of n_sc values per symbol and antenna, with the antennas of one
    // symbol next to each other. It starts at zero, so add() and noise() can simply accumulate
    // into it.
    SrsGrid(int ant, int rb) : rx(k_rate, k_mu, ant, rb), n_ant(ant), n_rb(rb), n_sc(12 * rb)
    {
        init_phy();
        grid.assign((size_t)14 * n_ant * n_sc, CFloat{0, 0});
    }
    // Must succeed before add() or noise() is used, since both scale by amp(), which depends on
    // the power_scale read here. The rotation factors of all 14 symbols are set to 1, as the test
    // writes frequency-domain values that carry no per-symbol phase.
    bool create()
    {
        if (!rx.create())
            return false;
        NrDemodStatus st;
        nr_demod_get_status(rx.d, &st);
        power_scale = st.power_scale;
        amp_scale = st.amp_scale;
        for (int l = 0; l < 14; l++)
            rx.d->rot[l] = CFloat{1.0f, 0.0f};
        return true;
    }
    // The grid amplitude that stands for unit power. Signal and noise are both multiplied by it,
    // so levels in the tests can be given relative to 1 (0 dB), whatever scale the receiver
    // reports.
    double amp() const
    {
        return 1.0 / std::sqrt((double)power_scale);
    }
    // Adds complex Gaussian noise of total variance var to every resource element, half of it on
    // each of the two components. For 10 dB below unit power, var is 0.1 and each component has a
    // standard deviation of sqrt(0.05) = 0.224 before the scaling by amp().
    void noise(double var, std::mt19937 &rng)
    {
        std::normal_distribution<double> nd(0.0, std::sqrt(var / 2) * amp());
        for (auto &v : grid) {
            v.re += (float)nd(rng);
            v.im += (float)nd(rng);
        }
    }
    // Adds port grids through h[a][p], each delayed by `to` timing-advance
    // steps (a phase slope over the subcarriers).
    void add(const Ue &u, const std::vector<std::vector<cf>> &h, double to = 0)
    {
        // Row l * n_ant + a belongs to symbol l and antenna a; with 2 antennas, symbol 13 on
        // antenna 1 is row 27. Values are added to what is there, so several UEs or resources can
        // share one grid.
        for (int l = 0; l < 14; l++)
            for (int a = 0; a < n_ant; a++) {
                CFloat *row = &grid[(size_t)(l * n_ant + a) * n_sc];
                for (int k = 0; k < n_sc; k++) {
                    cf v = 0;
                    for (int p = 0; p < u.ports; p++)
                        v += u.grid[(size_t)p][(size_t)l * n_sc + k] * h[(size_t)a][(size_t)p];
                    if (v == cf(0))
                        continue;
                    // One step of `to` turns the phase by 1/128 of a cycle per subcarrier, with
                    // subcarrier 0 as the reference. A positive value is a later arrival, hence
                    // the negative sign.
                    v *= amp() * std::polar(1.0, -2 * M_PI * k * to / 128.0);
                    row[k].re += (float)v.real();
                    row[k].im += (float)v.imag();
                }
            }
    }
    // Runs one slot end. The position, the grid and the mask must be in place and the SRS list
    // handed over before nr_demod_slot_complete(). With k_mu = 1, slot 7 becomes subframe 3 and
    // slot 1 within it. Bit l of missing marks symbol l as not received.
    void complete(int n_s, NrSrsRx *list, int count, uint32_t missing = 0)
    {
        NrDemod *d = rx.d;
        nr_demod_set_pos(d, 3, n_s >> k_mu, n_s & ((1 << k_mu) - 1));
        d->grid = grid.data();
        d->ant_stride = n_sc;
        d->missing_mask = missing;
        nr_demod_srs_start(d, list, count);
        nr_demod_slot_complete(d);
        // The grid memory belongs to this struct, so the pointer is taken back and the demodulator
        // does not keep a reference to it after the call.
        d->grid = nullptr;
    }
};

// Builds the receiver's record from the UE's parameters. Everything not set here is zero: no
// estimates are stored, the record belongs to no resource set, and the rank search is confined to
// rank 1. Tests change those fields afterwards.
NrSrsRx
record_of(const Ue &u)
{
    NrSrsRx r{};
    r.n_ports = (uint8_t)u.ports;
    r.comb = (uint8_t)u.comb;
    r.comb_offset = (uint8_t)u.koff;
    r.cyclic_shift = (uint8_t)u.ncs;
    r.start_symb = (uint8_t)u.l0;
    r.n_symb = (uint8_t)u.nsym;
    r.hopping_mode = (uint8_t)u.hop;
    r.seq_id = (uint16_t)u.nid;
    r.start_prb = (uint16_t)u.start_prb;
    r.l_crb = (uint16_t)u.l_crb;
    r.first_rank = 1;
    r.max_rank = 1;
    return r;
}

// Draws h[antenna][port] with a random phase and a magnitude between 0.5 and 1.5. The lower limit
// keeps every port visible on every antenna, so a wrong port order or a lost port shows up as a
// large error.
std::vector<std::vector<cf>>
random_channel(int n_ant, int n_ports, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> ph(0, 2 * M_PI), mag(0.5, 1.5);
    std::vector<std::vector<cf>> h((size_t)n_ant, std::vector<cf>((size_t)n_ports));
    for (auto &r : h)
        for (auto &x : r)
            x = std::polar(mag(rng), ph(rng));
    return h;
}

// ---------------------------------------------------------------------------
// Estimates of the test UE's SRS equal the channel
// ---------------------------------------------------------------------------

struct EstCase {
    int ports, comb, koff, ncs, l0, nsym, hop, nid, csrs, bsrs, nrrc, nshift, n_ant;
    const char *what;
};

TEST(NrSrsRx, TestUeEstimatesEqualTheChannel)
{
    const int n_rb = 64, n_s = 7;
    // clang-format off
    const EstCase cases[] = {
        {1, 2, 1, 5, 13, 1, 0, 17, 14, 0, 0, 2, 4, "1 port comb 2"},
        {1, 4, 3, 11, 12, 2, 1, 301, 9, 1, 6, 0, 2, "1 port comb 4, group hopping, B_SRS 1"},
        {2, 4, 0, 5, 10, 4, 2, 999, 13, 0, 0, 1, 3, "2 ports comb 4, sequence hopping"},
        {2, 2, 1, 2, 12, 2, 0, 44, 5, 1, 9, 3, 1, "2 ports comb 2, B_SRS 1"},
        {4, 2, 0, 3, 8, 4, 1, 5, 17, 0, 0, 0, 8, "4 ports comb 2, n_cs 3: one comb"},
        {4, 2, 1, 6, 13, 1, 2, 612, 11, 0, 0, 4, 2, "4 ports comb 2, n_cs 6: two combs"},
        {4, 4, 3, 9, 12, 2, 0, 77, 14, 0, 0, 0, 1, "4 ports comb 4, n_cs 9: two combs"},
        {4, 4, 2, 1, 11, 1, 0, 1001, 3, 0, 0, 5, 4, "4 ports comb 4, n_cs 1: one comb"},
    };
    // clang-format on
    std::vector<Ue> ues;
    // The UEs are collected in the order of the cases, so index i names the same entry in both,
    // and a single script run serves all of them.
    for (const auto &c : cases) {
        Ue u;
        u.ports = c.ports, u.comb = c.comb, u.koff = c.koff, u.ncs = c.ncs, u.l0 = c.l0;
        u.nsym = c.nsym, u.hop = c.hop, u.nid = c.nid, u.csrs = c.csrs, u.bsrs = c.bsrs;
        u.nrrc = c.nrrc, u.nshift = c.nshift;
        ues.push_back(u);
    }
    std::string why;
    if (!transmit(ues, n_rb, n_s, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(91);
    for (size_t i = 0; i < ues.size(); i++) {
        const EstCase &c = cases[i];
        SCOPED_TRACE(c.what);
        const Ue &u = ues[i];
        SrsGrid g(c.n_ant, n_rb);
        ASSERT_TRUE(g.create());
        const auto h = random_channel(c.n_ant, c.ports, rng);
        g.add(u, h);
        NrSrsRx r = record_of(u);
        r.store_estimates = 1;
        // m counts the samples of one comb in one symbol. Four ports spread over two combs once
        // the cyclic shift reaches half of its maximum (4 of 8 for comb 2, 6 of 12 for comb 4), so
        // only two ports share a comb then. With comb 4 and 48 PRBs, m is 144: shift 9 leaves 72
        // estimates per port, shift 1 leaves 36.
        const int m = 12 / u.comb * u.l_crb;
        const int p_c = (c.ports == 4 && c.ncs >= (c.comb == 2 ? 4 : 6)) ? 2 : c.ports;
        const int len = m / p_c;
        // Prefilled with 99, far outside any channel value drawn here, so a sample the receiver
        // does not write fails the error bound at the end.
        std::vector<CFloat> est((size_t)len * c.ports * c.nsym * c.n_ant, CFloat{99, 99});
        r.est_buf = est.data();
        g.complete(n_s, &r, 1);
        EXPECT_EQ(r.not_received, 0);
        EXPECT_EQ(r.valid, 1);
        EXPECT_EQ(r.est_step, c.comb * p_c);
        EXPECT_NEAR(r.timing_offset, 0.0f, 0.01f);
        EXPECT_GT(r.snr_db, 40.0f);
        double mean = 0;
        for (const auto &row : h)
            for (const cf &x : row)
                mean += std::norm(x);
        mean /= c.n_ant * c.ports;
        // The reported level grows with the number of ports sharing a comb, because each estimate
        // combines that many samples. Four ports on one comb and a mean channel power of 1 give
        // 6.02 dB.
        EXPECT_NEAR(r.signal_db, 10 * std::log10(p_c * mean), 0.05);
        double err = 0;
        for (int s = 0; s < c.nsym; s++)
            for (int a = 0; a < c.n_ant; a++)
                for (int p = 0; p < c.ports; p++) {
                    // Estimates are stored by symbol, then antenna, then port, then sample. With 2
                    // ports and 3 antennas, symbol 1, antenna 2, port 1 is block 1 + 2 * (1 * 3 +
                    // 2) = 11.
                    const CFloat *e = &est[(size_t)len * (p + c.ports * (s * c.n_ant + a))];
                    for (int k = 0; k < len; k++)
                        err = std::max(err, std::abs(cf(e[k].re, e[k].im) - h[(size_t)a][(size_t)p]));
                }
        EXPECT_LT(err, 2e-3);
    }
}

TEST(NrSrsRx, SnrLevelAndTimingOffsetFollowTheInjectedValues)
{
    const int n_rb = 52, n_s = 2;
    std::vector<Ue> ues(2);
    // The first UE spaces its samples 2 subcarriers apart. The second has four ports on one comb,
    // since its shift of 2 is below 6, and so 4 x 4 = 16 subcarriers between independent
    // estimates.
    ues[0].ports = 1, ues[0].comb = 2, ues[0].csrs = 14, ues[0].nsym = 2, ues[0].l0 = 12;
    ues[0].nid = 3;
    ues[1].ports = 4, ues[1].comb = 4, ues[1].ncs = 2, ues[1].csrs = 14, ues[1].nsym = 2;
    ues[1].l0 = 12, ues[1].nid = 4, ues[1].hop = 1;
    std::string why;
    if (!transmit(ues, n_rb, n_s, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(7);
    for (const Ue &u : ues) {
        // The offsets within the range the sample spacing resolves:
        // |offset| < 64 / spacing.
        const double span = 64.0 / (u.comb * u.ports);
        // Beyond the span the phase between neighbouring samples passes half a turn and the sign
        // becomes ambiguous. The spans are 32 steps for the one-port UE and 4 for the four-port
        // UE, so the injected offsets are -19.2, 0 and 9.6 steps, and -2.4, 0 and 1.2 steps.
        for (double snr_db : {0.0, 10.0, 20.0})
            for (double to : {-0.6 * span, 0.0, 0.3 * span}) {
                SCOPED_TRACE(std::to_string(u.ports) + " ports, SNR " + std::to_string(snr_db) +
                             ", offset " + std::to_string(to));
                SrsGrid g(2, n_rb);
                ASSERT_TRUE(g.create());
                std::vector<std::vector<cf>> h(2, std::vector<cf>((size_t)u.ports));
                // All paths have magnitude 1 and differ only in phase. The level per port is then
                // known exactly, and the SNR on one resource element is the injected snr_db.
                for (int a = 0; a < 2; a++)
                    for (int p = 0; p < u.ports; p++)
                        h[(size_t)a][(size_t)p] = std::polar(1.0, 0.7 * a + 1.9 * p);
                g.add(u, h, to);
                const double var = std::pow(10.0, -snr_db / 10);
                g.noise(var, rng);
                NrSrsRx r = record_of(u);
                g.complete(n_s, &r, 1);
                // The tolerance scales with the span: at 0 dB it is 3.2 steps for the one-port UE
                // and 0.4 for the four-port UE, at the higher SNRs 0.96 and 0.12.
                EXPECT_NEAR(r.timing_offset, to, snr_db == 0.0 ? 0.1 * span : 0.03 * span);
                if (to != 0.0)
                    continue; // a delay bends the estimate: the noise measure sees it
                // Each port's estimate gathers the P_c samples of its comb:
                // signal P_c |h|^2 against the noise of one RE.
                const int p_c = u.ports;
                // For four ports on one comb the expected SNR is 6 dB above the injected one: 10
                // dB on a resource element is reported as about 16 dB.
                EXPECT_NEAR(r.snr_db, snr_db + 10 * std::log10(p_c), 1.0);
                EXPECT_NEAR(r.signal_db, 10 * std::log10(p_c), 0.5);
            }
    }
}

TEST(NrSrsRx, MissingSymbolGivesNotReceived)
{
    SrsGrid g(2, 24);
    ASSERT_TRUE(g.create());
    NrSrsRx r{};
    r.n_ports = 2, r.comb = 2, r.start_symb = 10, r.n_symb = 4, r.l_crb = 8, r.max_rank = 2;
    r.store_estimates = 1;
    // Old results are planted here so that the checks below show them being overwritten, not
    // merely left at zero.
    r.rank = 3, r.precoder = 5, r.cqi = 9, r.valid = 1;
    // Bit 12 lies inside the SRS symbols 10 to 13, and one missing symbol is enough to drop the
    // whole SRS. The record asks for stored estimates but has no buffer, so nothing may be written
    // on this path.
    g.complete(0, &r, 1, 1u << 12);
    EXPECT_EQ(r.not_received, 1);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.rank, 1);
    EXPECT_EQ(r.precoder, 0);
    EXPECT_EQ(r.cqi, 0);
    EXPECT_EQ(r.snr_db, -200.0f);
    EXPECT_EQ(r.signal_db, -200.0f);
    EXPECT_EQ(r.timing_offset, 0.0f);
    // The step is expected to equal the comb here, not comb times the ports sharing it, which
    // would be 4 for this record and is what a measured SRS reports.
    EXPECT_EQ(r.est_step, 2);
    // A missing symbol outside the SRS changes nothing; no signal gives -200.
    r = NrSrsRx{};
    // The grid is still all zero, so this SRS counts as received and valid while its level sits at
    // the floor. A caller cannot take valid = 1 as a sign of a usable signal.
    r.n_ports = 1, r.comb = 4, r.start_symb = 13, r.n_symb = 1, r.l_crb = 4, r.max_rank = 1;
    g.complete(0, &r, 1, 1u << 12);
    EXPECT_EQ(r.not_received, 0);
    EXPECT_EQ(r.snr_db, -200.0f);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.cqi, 0);
}

TEST(NrSrsRx, RecordsOutsideTheSlotOrCarrierAreNotMeasured)
{
    SrsGrid g(1, 24);
    ASSERT_TRUE(g.create());
    NrSrsRx base{};
    base.n_ports = 1, base.comb = 2, base.start_symb = 13, base.n_symb = 1, base.l_crb = 8;
    base.max_rank = 1;
    // Each copy breaks one rule. The first covers PRBs 20 to 27 of a 24-PRB carrier, and the
    // second would end at symbol 15, past the last symbol 13.
    NrSrsRx bad[5] = {base, base, base, base, base};
    bad[0].start_prb = 20;     // beyond the carrier
    bad[1].start_symb = 12;    // 12 + 4 symbols
    bad[1].n_symb = 4;
    bad[2].comb = 3;
    bad[3].cyclic_shift = 8;   // comb 2 has 8 shifts
    bad[4].n_symb = 0;
    for (auto &b : bad)
        b.valid = 1, b.cqi = 4;
    // All five go through one slot end, and each must come back with valid and cqi cleared. These
    // records are turned down quietly, unlike the ones in the death test below, which stop the
    // process.
    g.complete(0, bad, 5);
    for (const auto &b : bad) {
        EXPECT_EQ(b.valid, 0);
        EXPECT_EQ(b.snr_db, -200.0f);
        EXPECT_EQ(b.cqi, 0);
    }
}

// ---------------------------------------------------------------------------
// Non-codebook sets
// ---------------------------------------------------------------------------

TEST(NrSrsRx, NonCodebookSetIsEvaluatedOnTheLastResource)
{
    // Four one-port resources on symbols 10..13, comb 2 over 48 PRBs:
    // M = 288, three samples averaged, 96 points. Resources 0 and 3 reach
    // the antennas through orthogonal strong paths, 1 and 2 barely.
    const int n_rb = 52, n_s = 5, n_ant = 4;
    std::vector<Ue> ues(4);
    for (int i = 0; i < 4; i++) {
        ues[(size_t)i].comb = 2, ues[(size_t)i].csrs = 12, ues[(size_t)i].l0 = 10 + i;
        ues[(size_t)i].nid = 100 + i, ues[(size_t)i].koff = i % 2;
    }
    std::string why;
    if (!transmit(ues, n_rb, n_s, why))
        NORVEX_SKIP(why);
    // The buffer and the expected point counts below rest on this width: 48 PRBs on comb 2 are 288
    // samples, and averaging by three leaves 96.
    ASSERT_EQ(ues[0].l_crb, 48);
    SrsGrid g(n_ant, n_rb);
    ASSERT_TRUE(g.create());
    // Indexed by resource, then antenna. Rows 0 and 3 are orthogonal: 1 - 1 - j + j = 0. The two
    // weak paths have a power of 1e-4, the same as the noise added below, while the strong ones
    // are 40 dB above it on each antenna.
    const cf paths[4][4] = {{1, 1, 1, 1},
                            {0.01, 0, 0, 0},
                            {0, 0.01, 0, 0},
                            {1, -1, cf(0, 1), cf(0, -1)}};
    for (int i = 0; i < 4; i++) {
        std::vector<std::vector<cf>> h((size_t)n_ant, std::vector<cf>(1));
        for (int a = 0; a < n_ant; a++)
            h[(size_t)a][0] = paths[i][a];
        g.add(ues[(size_t)i], h);
    }
    std::mt19937 rng(3);
    g.noise(1e-4, rng);
    std::vector<CFloat> set((size_t)n_ant * 4 * 96);
    NrSrsRx r[4];
    // All four records point at the same buffer, each filling its own part by resource_idx. The
    // selection runs on the record marked last_of_set, so that one carries the result, and the
    // earlier three stay without valid.
    for (int i = 0; i < 4; i++) {
        r[i] = record_of(ues[(size_t)i]);
        r[i].n_resources = 4;
        r[i].resource_idx = (uint8_t)i;
        r[i].last_of_set = i == 3;
        r[i].max_rank = 2;
        r[i].set_buf = set.data();
    }
    g.complete(n_s, r, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r[i].est_points, 96);
        EXPECT_EQ(r[i].est_stride, 96);
        EXPECT_EQ(r[i].valid, i == 3 ? 1 : 0) << i;
    }
    EXPECT_EQ(r[3].rank, 2);
    // For non-codebook sets the precoder is a bit mask of resources: 9 = 1 + 8 selects resources 0
    // and 3, the two strong ones.
    EXPECT_EQ(r[3].precoder, 9);
    EXPECT_GE(r[3].cqi, 10);
    // The set buffer holds each resource's averaged estimate (grid units).
    for (int a = 0; a < n_ant; a++)
        for (int i = 0; i < 4; i++) {
            // The buffer is ordered by antenna, then resource, then point; point 50 is one from
            // the middle of the band. Dividing by amp() brings the grid units back to the path
            // values.
            const CFloat v = set[(size_t)(a * 4 + i) * 96 + 50];
            EXPECT_NEAR(std::abs(cf(v.re, v.im) / g.amp() - paths[i][a]), 0.0, 0.03) << a << " " << i;
        }
}

// ---------------------------------------------------------------------------
// Rank, precoder and CQI
// ---------------------------------------------------------------------------

// Averaged estimates of a channel constant over the points.
struct Chan {
    int n_rx, n_ports, points, stride;
    std::vector<CFloat> h;
    // The stride is the point count rounded up to a multiple of 8, so 8 points need 8 and 20
    // points would need 24. The rows are ordered by receive antenna, then port.
    Chan(int rx, int ports, int pts) : n_rx(rx), n_ports(ports), points(pts), stride((pts + 7) & ~7)
    {
        h.assign((size_t)rx * ports * stride, CFloat{0, 0});
    }
    void set(int r, int p, cf v)
    {
        for (int k = 0; k < points; k++)
            h[(size_t)(r * n_ports + p) * stride + k] = CFloat{(float)v.real(), (float)v.imag()};
    }
    cf at(int r, int p) const
    {
        // Reading point 0 is enough, since set() writes the same value to all points.
        const CFloat v = h[(size_t)(r * n_ports + p) * stride];
        return cf(v.re, v.im);
    }
};

struct Choice {
    int rank, pmi, cqi;
};

// Calls the rank, precoder and CQI search on one channel. The parameter order differs from the
// library call: here subset and full-power mode come before tp and the CQI table, so that the
// rarely changed ones can be left at 0. Equal first and max_rank pin the rank.
Choice
choose(const Chan &c, float noise, int first, int max_rank, int subset, int fpm = 0, int tp = 0,
       int table = 0)
{
    Choice x{};
    nr_srs_compute_ri_pmi_cqi(&x.rank, &x.pmi, &x.cqi, c.h.data(), c.stride, c.n_rx, noise,
                              c.n_ports, c.points, first, max_rank, tp, table, subset, fpm,
                              144 * 52);
    return x;
}

// Matrix t of the tables as complex values.
std::vector<cf>
matrix(int layers, int ports, int tp, int t)
{
    // The tables hold one matrix after another, each stored row by row with a row per port, so
    // element (p, l) is at p * layers + l. Matrix 3 of two layers on four ports starts 3 * 4 * 2 =
    // 24 values in.
    const CFloat *m = nr_ul_get_precoding_matrices(layers, ports, tp) + t * ports * layers;
    std::vector<cf> w;
    for (int i = 0; i < ports * layers; i++)
        w.emplace_back(m[i].re, m[i].im);
    return w;
}

TEST(NrSrsRxSelect, ChannelEqualToAPrecoderSelectsIt)
{
    // One receive antenna seeing W^H: |H W| is largest for W.
    for (int tp = 0; tp < 2; tp++)
        for (int t = 0; t < 28; t++) {
            const auto w = matrix(1, 4, tp, t);
            Chan c(1, 4, 8);
            // With the conjugated precoder as the channel, all products in the sum over the ports
            // add in phase, which no other matrix of the table reaches with these entries.
            for (int p = 0; p < 4; p++)
                c.set(0, p, std::conj(w[(size_t)p]));
            const Choice x = choose(c, 1e-3f, 1, 1, 0, 0, tp);
            EXPECT_EQ(x.pmi, t) << "tp " << tp;
            EXPECT_EQ(x.rank, 1);
        }
    for (int t = 0; t < 6; t++) {
        const auto w = matrix(1, 2, 0, t);
        Chan c(1, 2, 8);
        for (int p = 0; p < 2; p++)
            c.set(0, p, std::conj(w[(size_t)p]));
        EXPECT_EQ(choose(c, 1e-3f, 1, 1, 0).pmi, t);
    }
    // Rank 2 on 4 ports: two antennas, each seeing one column.
    for (int t = 0; t < 22; t++) {
        const auto w = matrix(2, 4, 0, t);
        Chan c(2, 4, 8);
        // Antenna r sees the conjugate of column r. Both rank limits are 2 in the call below, so
        // the search compares only two-layer matrices.
        for (int r = 0; r < 2; r++)
            for (int p = 0; p < 4; p++)
                c.set(r, p, std::conj(w[(size_t)(p * 2 + r)]));
        // The fully coherent pairs (14, 15), (16, 17) ... give one another's
        // antennas the same precoded power: either may be taken.
        const int got = choose(c, 1e-3f, 2, 2, 0).pmi;
        EXPECT_TRUE(got == t || (t >= 14 && got == (t ^ 1))) << t << " " << got;
    }
}

TEST(NrSrsRxSelect, EdgeCases)
{
    // All metrics equal: TPMI 0, and the first SRI candidate.
    Chan z(2, 4, 8);
    EXPECT_EQ(choose(z, 1.0f, 1, 1, 0).pmi, 0);
    EXPECT_EQ(choose(z, 1.0f, 1, 4, 0).rank, 1);
    // With no energy at all the non-codebook result is 0, a mask that selects no resource. A
    // caller has to expect it besides the regular candidates, whose first is 1.
    EXPECT_EQ(choose(z, 1.0f, 1, 2, NR_SRS_NON_CODEBOOK).pmi, 0);
    Chan eq(1, 4, 8);
    for (int p = 0; p < 4; p++)
        eq.set(0, p, cf(1, 0));
    // Non-codebook rank 1 on equal resources: the first candidate, mask 1.
    EXPECT_EQ(choose(eq, 1e-3f, 1, 1, NR_SRS_NON_CODEBOOK).pmi, 1);
    // Full-power mode 2, non-coherent: TPMI 13 only when strictly better.
    Chan c13(1, 4, 8);
    const auto w13 = matrix(1, 4, 0, 13);
    for (int p = 0; p < 4; p++)
        c13.set(0, p, std::conj(w13[(size_t)p]));
    EXPECT_EQ(choose(c13, 1e-3f, 1, 1, 2, 2).pmi, 13);
    Chan c0(1, 4, 8);
    // Only port 0 carries energy, so the other ports of TPMI 13 add nothing and the lower index is
    // kept.
    c0.set(0, 0, 1.0);
    EXPECT_EQ(choose(c0, 1e-3f, 1, 1, 2, 2).pmi, 0);
    EXPECT_EQ(choose(c13, 1e-3f, 1, 1, 2, 0).pmi, 0); // without the mode: TPMI 0..3 only
    // One port, maximum rank 1: only the CQI varies.
    Chan one(2, 1, 16);
    one.set(0, 0, 1.0);
    one.set(1, 0, cf(0, 1));
    // Starts below the lowest CQI, so a first result of 0 passes. The noise then falls by 10 dB
    // per step, and the last step must reach the top CQI.
    int last = -1;
    for (float noise : {10.0f, 1.0f, 0.1f, 0.01f, 0.001f}) {
        const Choice x = choose(one, noise, 1, 1, 0);
        EXPECT_EQ(x.rank, 1);
        EXPECT_EQ(x.pmi, 0);
        EXPECT_GE(x.cqi, last);
        last = x.cqi;
    }
    EXPECT_EQ(last, 15);
    // A rank that reaches no CQI never wins: far below CQI 1, rank 1, CQI 0.
    Chan weak(4, 4, 8);
    for (int r = 0; r < 4; r++)
        weak.set(r, r, 1.0);
    const Choice w = choose(weak, 1e4f, 1, 4, 0);
    EXPECT_EQ(w.rank, 1);
    EXPECT_EQ(w.cqi, 0);
    EXPECT_EQ(w.pmi, 0);
}

TEST(NrSrsRxSelect, RankFollowsTheChannel)
{
    // A rank-one channel (every antenna sees the same port combination)
    // chooses rank 1 at any SNR; four orthogonal paths at a high SNR choose
    // rank 4, at a low SNR rank 1.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> ph(0, 2 * M_PI);
    Chan low(4, 4, 16);
    cf v[4];
    for (auto &x : v)
        x = std::polar(1.0, ph(rng));
    // Each entry is a port factor times an antenna factor, so all rows are multiples of one
    // another and the matrix has rank one. A second layer finds no independent path, however low
    // the noise is.
    for (int r = 0; r < 4; r++)
        for (int p = 0; p < 4; p++)
            low.set(r, p, v[p] * std::polar(1.0, 0.3 * r));
    for (float noise : {1.0f, 0.01f, 1e-4f})
        EXPECT_EQ(choose(low, noise, 1, 4, 0).rank, 1) << noise;
    Chan full(4, 4, 16);
    for (int r = 0; r < 4; r++)
        full.set(r, r, 1.0);
    EXPECT_EQ(choose(full, 1e-4f, 1, 4, 0).rank, 4);
    // A noise of 20 puts each unit path at -13 dB, where concentrating on one layer wins. At a
    // noise of 2, or -3 dB, more than one layer already pays off.
    EXPECT_EQ(choose(full, 20.0f, 1, 4, 0).rank, 1);
    EXPECT_GE(choose(full, 2.0f, 1, 4, 0).rank, 2);
    // CQI never decreases as the SNR rises, for every table.
    for (int table = 0; table < 3; table++) {
        int last = 0;
        for (int i = 0; i <= 40; i++) {
            // Sweeps the SNR of a unit path from -10 to 30 dB in steps of 1 dB. The rank is pinned
            // to 1, because a change to a higher rank could lower the CQI and break the comparison
            // with the last value.
            const float noise = std::pow(10.0f, (10.0f - i) / 10.0f);
            const Choice x = choose(full, noise, 1, 1, 0, 0, 0, table);
            EXPECT_GE(x.cqi, last) << table << " " << i;
            last = x.cqi;
        }
        EXPECT_EQ(last, 15);
    }
}

TEST(NrSrsRxSelect, TpmiAndRankAgainstNumpyCodebookCapacity)
{
    // Random channels (4 antennas, 4 ports): the TPMI chosen at each rank is
    // numpy's largest precoded power; the rank chosen gets most of the best
    // capacity numpy finds over ranks and TPMIs.
    std::mt19937 rng(5);
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5));
    const int n_rx = 4, n_ch = 12;
    std::vector<Chan> chans;
    std::vector<float> noises;
    std::vector<std::string> lines;
    for (int i = 0; i < n_ch; i++) {
        Chan c(n_rx, 4, 8);
        for (int r = 0; r < n_rx; r++)
            for (int p = 0; p < 4; p++)
                c.set(r, p, cf(nd(rng), nd(rng)));
        // The noise cycles through 0, -8, -16 and -24 dB, so the twelve channels cover four SNRs
        // with three channels each.
        const float noise = std::pow(10.0f, -(float)(i % 4) * 8.0f / 10.0f);
        chans.push_back(c);
        noises.push_back(noise);
        for (int layers = 1; layers <= 4; layers++) {
            int extra;
            // Asks for the full candidate counts, 28, 22, 7 and 5 for one to four layers. The
            // script gets these matrices from the library's own tables, so this test checks the
            // choice, while the tables have tests of their own.
            const int n_c = nr_ul_get_tpmi_count(&extra, layers, 4, 0, 0);
            std::ostringstream s;
            s << n_rx << " " << 1.0 / noise << " " << layers << " " << n_c;
            for (int r = 0; r < n_rx; r++)
                for (int p = 0; p < 4; p++)
                    s << " " << c.at(r, p).real() << " " << c.at(r, p).imag();
            for (int t = 0; t < n_c; t++)
                for (const cf &x : matrix(layers, 4, 0, t))
                    s << " " << x.real() << " " << x.imag();
            lines.push_back(s.str());
        }
    }
    std::vector<std::string> out;
    std::string why;
    if (!run_ref("cb", lines, out, why))
        NORVEX_SKIP(why);
    ASSERT_EQ(out.size(), 6 + 28 + 28 + lines.size());
    for (int i = 0; i < n_ch; i++) {
        double best_cap = 0;
        std::vector<double> cap_at(5);
        for (int layers = 1; layers <= 4; layers++) {
            std::istringstream ls(out[(size_t)(62 + i * 4 + layers - 1)]);
            int best;
            ls >> best;
            std::vector<double> v;
            double x;
            // After the index of the best matrix come the capacities of all candidates and then
            // their precoded powers, so the list splits into two equal halves.
            while (ls >> x)
                v.push_back(x);
            ASSERT_EQ(v.size() % 2, 0u);
            const size_t n_c = v.size() / 2;
            const std::vector<double> caps(v.begin(), v.begin() + (long)n_c);
            const std::vector<double> pw(v.begin() + (long)n_c, v.end());
            const Choice ch = choose(chans[(size_t)i], noises[(size_t)i], layers, layers, 0);
            // The largest precoded power. Matrices with the same W W^H
            // give every channel the same power (the fully coherent rank-2
            // pairs, the unitary rank-4 ones): any of the tied ones.
            EXPECT_GE(pw[(size_t)ch.pmi], pw[(size_t)best] * (1 - 1e-4))
                    << "channel " << i << " rank " << layers << " tpmi " << ch.pmi;
            if (layers == 1) {
                EXPECT_EQ(ch.pmi, best) << "channel " << i;
            }
            // Takes the capacity at numpy's largest-power TPMI, whereas best_cap is the largest
            // over all TPMIs and ranks. The two may come from different matrices even at the same
            // rank.
            cap_at[(size_t)layers] = caps[(size_t)best];
            best_cap = std::max(best_cap, *std::max_element(caps.begin(), caps.end()));
        }
        const Choice ch = choose(chans[(size_t)i], noises[(size_t)i], 1, 4, 0);
        // With CQI 0 no rank reached a usable rate, so the rank is only a fallback and is not
        // compared. The margin of 0.7 leaves room for the discrete CQI steps, as the numpy
        // capacity is continuous.
        if (ch.cqi > 0) {
            EXPECT_GE(cap_at[(size_t)ch.rank], 0.7 * best_cap)
                    << "channel " << i << " rank " << ch.rank;
        }
    }
}

// ---------------------------------------------------------------------------
// The uplink codebooks and candidate counts
// ---------------------------------------------------------------------------

TEST(NrSrsRxTables, RankOneTablesEqualTheCodebookStructure)
{
    std::vector<std::string> out;
    std::string why;
    if (!run_ref("cb", {}, out, why))
        NORVEX_SKIP(why);
    ASSERT_EQ(out.size(), 62u);
    // Turns a table entry into the script's notation: 1 and -1 as they are, j as 2, -j as -2. The
    // comparison is exact, and 99 marks any other value, so a scaled or rounded entry fails.
    auto code = [](CFloat v) {
        if (v.re == 1 && v.im == 0)
            return 1;
        if (v.re == -1 && v.im == 0)
            return -1;
        if (v.re == 0 && v.im == 1)
            return 2;
        if (v.re == 0 && v.im == -1)
            return -2;
        return v.re == 0 && v.im == 0 ? 0 : 99;
    };
    const struct {
        int ports, tp, count, first_line;
    } tabs[] = {{2, 0, 6, 0}, {4, 1, 28, 6}, {4, 0, 28, 34}};
    for (const auto &t : tabs)
        for (int i = 0; i < t.count; i++) {
            const CFloat *m = nr_ul_get_precoding_matrices(1, t.ports, t.tp) + i * t.ports;
            std::ostringstream s;
            for (int p = 0; p < t.ports; p++)
                s << (p ? " " : "") << code(m[p]);
            EXPECT_EQ(s.str(), out[(size_t)(t.first_line + i)]) << t.ports << " " << t.tp << " " << i;
        }
}

TEST(NrSrsRxTables, HigherRanksHaveOrthogonalColumnsAndUnitRows)
{
    const struct {
        int ports, layers, count;
    } tabs[] = {{2, 2, 3}, {4, 2, 22}, {4, 3, 7}, {4, 4, 5}};
    for (const auto &t : tabs)
        for (int i = 0; i < t.count; i++) {
            const auto w = matrix(t.layers, t.ports, 0, i);
            // Checks each pair of columns once; their inner product must vanish for the layers to
            // leave the ports orthogonal.
            for (int a = 0; a < t.layers; a++)
                for (int b = a + 1; b < t.layers; b++) {
                    cf d = 0;
                    for (int p = 0; p < t.ports; p++)
                        d += w[(size_t)(p * t.layers + a)] * std::conj(w[(size_t)(p * t.layers + b)]);
                    EXPECT_LT(std::abs(d), 1e-6) << t.ports << "x" << t.layers << " " << i;
                }
            for (int p = 0; p < t.ports; p++) {
                double n = 0;
                for (int l = 0; l < t.layers; l++)
                    n += std::norm(w[(size_t)(p * t.layers + l)]);
                // A row is either normalised to 1 or entirely zero, which means a port is fully
                // used or silent in that matrix.
                EXPECT_TRUE(std::abs(n - 1) < 1e-6 || n == 0) << t.ports << "x" << t.layers << " " << i;
            }
            // Every layer carries power.
            for (int l = 0; l < t.layers; l++) {
                double n = 0;
                for (int p = 0; p < t.ports; p++)
                    n += std::norm(w[(size_t)(p * t.layers + l)]);
                EXPECT_GT(n, 0.1);
            }
        }
}

TEST(NrSrsRxTables, TpmiCounts)
{
    // Ports, full-power mode, subset: counts for ranks 1..4 and the extra TPMI.
    const struct {
        int ports, fpm, subset, n[4], extra;
    } rows[] = {
            {2, 0, 0, {6, 3, 0, 0}, -1},      {2, 1, 1, {6, 3, 0, 0}, -1},
            {2, 0, 2, {2, 1, 0, 0}, -1},      {2, 2, 0, {3, 1, 0, 0}, -1},
            {2, 2, 2, {3, 1, 0, 0}, -1},      {4, 0, 0, {28, 22, 7, 5}, -1},
            {4, 3, 1, {12, 14, 3, 3}, -1},    {4, 1, 2, {4, 6, 1, 1}, -1},
            {4, 2, 0, {16, 14, 3, 3}, -1},    {4, 2, 1, {16, 14, 3, 3}, -1},
            {4, 2, 2, {4, 7, 2, 1}, 13},      {8, 0, 0, {28, 22, 7, 5}, -1},
    };
    for (const auto &r : rows)
        for (int rank = 1; rank <= 4; rank++) {
            // Starts at 7, a value no row expects, so a call that leaves the output untouched
            // fails. The extra TPMI exists for rank 1 only; the other ranks must write -1.
            int extra = 7;
            const int n = nr_ul_get_tpmi_count(&extra, rank, r.ports, r.subset, r.fpm);
            EXPECT_EQ(n, r.n[rank - 1]) << r.ports << " " << r.fpm << " " << r.subset << " " << rank;
            EXPECT_EQ(extra, rank == 1 ? r.extra : -1);
        }
}

TEST(NrSrsRxTables, NonCodebookMatrices)
{
    CFloat w[8];
    // Mask 9 picks resources 0 and 3 for two layers. The result has a row per resource, so their
    // ones land at 0 * 2 + 0 = 0 and 3 * 2 + 1 = 7.
    nr_ul_fill_non_codebook_matrix(w, 2, 4, 9);
    for (int i = 0; i < 8; i++) {
        const bool one = i == 0 || i == 7; // resource 0 -> layer 0, resource 3 -> layer 1
        EXPECT_EQ(w[i].re, one ? 1.0f : 0.0f) << i;
        EXPECT_EQ(w[i].im, 0.0f);
    }
    const uint8_t *m;
    EXPECT_EQ(nr_ul_sri_candidates(&m, 2, 4), 6);
    // The six masks are the two-bit choices from four resources, in the order of the pairs 0-1,
    // 0-2, 0-3, 1-2, 1-3, 2-3. Sorting them by value would change what each index stands for.
    EXPECT_EQ(std::vector<int>(m, m + 6), (std::vector<int>{3, 5, 9, 6, 10, 12}));
    EXPECT_EQ(nr_ul_sri_candidates(&m, 3, 3), 1);
    EXPECT_EQ(m[0], 7);
    // Three layers cannot be formed from two resources, so there is no candidate.
    EXPECT_EQ(nr_ul_sri_candidates(&m, 3, 2), 0);
}

TEST(NrSrsRxTables, SampleLayoutAveragingAndDecimation)
{
    const struct {
        int ports, comb, ncs, l_crb, n_rb;
        // h_len is the comb's sample count divided by p_c, and points is h_len divided by f,
        // rounded down. For four ports on comb 2 with shift 3, 1632 / 4 = 408 samples at f = 20
        // give 20 points, and the stride rounds this up to 24. With averaging, f equals a, so 288
        // samples give 96 points.
        int p_c, h_len, spacing, a, f, points, stride;
    } rows[] = {
            // 1 port, comb 2, 48 PRBs: three samples averaged, spacing 6, 96 points.
            {1, 2, 0, 48, 52, 1, 288, 2, 3, 3, 96, 96},
            // 1 port is never decimated.
            {1, 4, 0, 272, 273, 1, 816, 4, 1, 1, 816, 816},
            // 2 ports on comb 4, 273 RBs: t = 409, F = 1; on comb 2: t = 819, F = 2.
            {2, 4, 3, 272, 273, 2, 408, 8, 1, 1, 408, 408},
            {2, 2, 3, 272, 273, 2, 816, 4, 1, 2, 408, 408},
            // 4 ports: one comb below n_cs_max / 2, two combs from it on.
            {4, 2, 3, 272, 273, 4, 408, 8, 1, 20, 20, 24},
            {4, 2, 6, 272, 273, 2, 816, 4, 1, 40, 20, 24},
            {4, 4, 5, 16, 24, 4, 12, 16, 1, 1, 12, 16},
            {4, 4, 6, 16, 24, 2, 24, 8, 1, 1, 24, 24},
    };
    for (const auto &r : rows) {
        NrSrsGeometry g;
        nr_srs_geometry(&g, r.ports, r.comb, r.ncs, r.l_crb, r.n_rb);
        SCOPED_TRACE(std::to_string(r.ports) + " ports comb " + std::to_string(r.comb) + " n_cs " +
                     std::to_string(r.ncs));
        EXPECT_EQ(g.m, 12 / r.comb * r.l_crb);
        EXPECT_EQ(g.p_c, r.p_c);
        EXPECT_EQ(g.h_len, r.h_len);
        EXPECT_EQ(g.spacing, r.spacing);
        EXPECT_EQ(g.avg_factor, r.a);
        EXPECT_EQ(g.decim, r.f);
        EXPECT_EQ(g.points, r.points);
        EXPECT_EQ(g.stride, r.stride);
    }
}

TEST(NrSrsRxTables, BlerEstimateFallsWithTheSinr)
{
    // Above any probability, so the first estimate passes. The sweep then runs from -10 to 30 dB
    // and accepts equal neighbours, since the estimate may saturate at either end.
    float last = 1.1f;
    for (int i = -10; i <= 30; i++) {
        const float p = nr_tb_bler_estimate(400, 0, 2, 0, 144 * 20, std::pow(10.0f, i / 10.0f));
        EXPECT_LE(p, last);
        last = p;
    }
    EXPECT_GT(nr_tb_bler_estimate(400, 0, 2, 0, 144 * 20, 0.01f), 0.99f);
    EXPECT_LT(last, 1e-6f);
}

// ---------------------------------------------------------------------------
// Internal errors
// ---------------------------------------------------------------------------

TEST(NrSrsRxDeath, InternalErrors)
{
    // In this style the child process starts the test binary anew and does not continue from a
    // plain fork, which matters when the process may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Chan c(2, 2, 8);
    EXPECT_DEATH(choose(c, 1.0f, 1, 2, 0, 0, 1), "max_rank == 1");
    EXPECT_DEATH(choose(c, 1.0f, 1, 3, 0), "max_rank <= n_ports");
    EXPECT_DEATH(nr_ul_get_precoding_matrices(1, 3, 0), "n_ports == 2 \\|\\| n_ports == 4");
    EXPECT_DEATH(nr_ul_get_precoding_matrices(2, 4, 1), "!tf_precoding \\|\\| n_layer == 1");
    EXPECT_DEATH(nr_ul_get_precoding_matrices(5, 4, 0), "n_layer >= 1 && n_layer <= n_ports");
    CFloat w[8];
    // Mask 7 names three resources for two layers, so the count of filled columns does not match.
    EXPECT_DEATH(nr_ul_fill_non_codebook_matrix(w, 2, 4, 7), "j == n_layer");
    // The block gives the call its output variables. They are declared in separate statements
    // because a comma outside parentheses would split the macro's argument.
    EXPECT_DEATH(
            {
                int q;
                float se;
                compute_cqi(&q, &se, c.h.data(), c.stride, 2, 1, 1.0f, 8, nullptr, 2, 1000, 0);
            },
            "n_layer == 1");
    SrsGrid g(1, 24);
    ASSERT_TRUE(g.create());
    NrSrsRx r{};
    r.n_ports = 1, r.comb = 2, r.start_symb = 13, r.n_symb = 1, r.l_crb = 6, r.max_rank = 1;
    EXPECT_DEATH(g.complete(0, &r, 1), "\\(ps->l_crb % 4\\) == 0");
    // The statement above died in a child process, so g and r are unchanged here. Each rule broken
    // before has to be repaired first, or the earlier check would stop the call again.
    r.l_crb = 8;
    r.n_ports = 3;
    EXPECT_DEATH(g.complete(0, &r, 1), "ps->n_ports == 1 \\|\\| ps->n_ports == 2");
    r.n_ports = 2;
    r.n_resources = 2;
    r.max_rank = 2;
    std::vector<CFloat> set(256);
    r.set_buf = set.data();
    EXPECT_DEATH(g.complete(0, &r, 1), "ps->n_ports == 1");
}

} // namespace

#include "../lte_dl/lte_dl_radio.h"

namespace
{
// ---------------------------------------------------------------------------
// Through the receive stream and the loopback radio
// ---------------------------------------------------------------------------

TEST(NrSrsRx, ThroughTheReceiveStreamAndLoopbackRadio)
{
    // 2 x 1.92 MHz at 30 kHz: FFT of 128, 6 PRBs, 2 antennas. A 4-port SRS
    // on comb 4 over 4 PRBs (C_SRS 0) in symbol 13 of slot 3, sent as OFDM
    // samples by the test (inverse DFT written here) through the loopback
    // radio: the stored estimates are the channel up to one common gain of
    // the receive path, the timing offset is 0.
    const int rate = 2, mu = 1, n_ant = 2, n_rb = 6, n_fft = 128, slot_len = 1920, target = 3;
    const int n_sc = 12 * n_rb;
    std::vector<Ue> ues(1);
    ues[0].ports = 4, ues[0].comb = 4, ues[0].koff = 1, ues[0].ncs = 2, ues[0].nid = 55;
    ues[0].hop = 1, ues[0].nshift = 1;
    std::string why;
    if (!transmit(ues, n_rb, target, why))
        NORVEX_SKIP(why);
    const Ue &u = ues[0];
    std::mt19937 rng(19);
    const auto h = random_channel(n_ant, u.ports, rng);
    std::vector<std::vector<CFloat>> slot_x((size_t)n_ant, std::vector<CFloat>((size_t)slot_len));
    for (int a = 0; a < n_ant; a++) {
        int pos = 0;
        for (int l = 0; l < 14; l++) {
            // The first symbol has a longer cyclic prefix: 11 + 13 * 9 = 128 prefix samples and 14
            // * 128 = 1792 symbol samples make the 1920 of one slot, which the check after the
            // loop confirms.
            const int cp = 9 + (l == 0 ? 2 : 0);
            std::vector<cf> f((size_t)n_sc);
            for (int k = 0; k < n_sc; k++)
                for (int p = 0; p < u.ports; p++)
                    f[(size_t)k] += u.grid[(size_t)p][(size_t)l * n_sc + k] * h[(size_t)a][(size_t)p];
            std::vector<cf> t((size_t)n_fft);
            for (int k = 0; k < n_sc; k++) {
                if (f[(size_t)k] == cf(0))
                    continue;
                // Subcarrier 0 of the grid sits n_sc / 2 = 36 bins below the carrier centre, so
                // the frequencies run from -36 to 35.
                for (int n = 0; n < n_fft; n++)
                    t[(size_t)n] += f[(size_t)k] *
                                    std::polar(1.0, 2 * M_PI * (k - n_sc / 2) * n / (double)n_fft);
            }
            for (int n = 0; n < cp + n_fft; n++) {
                // The index wraps so that the prefix repeats the end of the symbol: with a prefix
                // of 9, the first sample sent is t[119].
                const cf v = t[(size_t)((n - cp + n_fft) % n_fft)] / (double)n_fft;
                slot_x[(size_t)a][(size_t)(pos + n)] = CFloat{(float)v.real(), (float)v.imag()};
            }
            pos += cp + n_fft;
        }
        ASSERT_EQ(pos, slot_len);
    }
    const int n_slots = 8;
    std::vector<std::vector<CFloat>> x((size_t)n_ant);
    {
        dl_ref::Radio radio;
        ASSERT_TRUE(radio.open(n_ant, rate * 1920000)) << "trx_loopback.so beside " << NORVEX_BIN_DIR;
        // The same waveform is written into all eight slots at consecutive timestamps, but its
        // sequence was generated for slot 3, so that is the slot to measure. Each write is read
        // back before the next one.
        for (int i = 0; i < n_slots; i++) {
            const CFloat *p[2] = {slot_x[0].data(), slot_x[1].data()};
            dl_ref::Radio::write(&radio, p, slot_len, (int64_t)i * slot_len, 0);
            auto back = radio.read(slot_len);
            ASSERT_EQ((int)back[0].size(), slot_len) << i;
            for (int a = 0; a < n_ant; a++)
                x[(size_t)a].insert(x[(size_t)a].end(), back[(size_t)a].begin(), back[(size_t)a].end());
        }
    }
    init_phy();
    Rx r(rate, mu, n_ant, n_rb);
    ASSERT_TRUE(r.create());
    NrSrsRx rec = record_of(u);
    rec.max_rank = 4;
    rec.store_estimates = 1;
    // 12 * 4 / 4 / 4 = 3 estimates per port. All four ports share one comb, as the shift of 2 is
    // below 6, and with a single symbol the buffer needs no symbol dimension.
    const int len = 12 * u.l_crb / u.comb / u.ports;
    std::vector<CFloat> est((size_t)len * u.ports * n_ant);
    rec.est_buf = est.data();
    bool handed = false;
    // The record is handed over when the stream reports the target slot, before that slot ends.
    // The flag allows one hand-over only. The record and its buffer are locals of the test and
    // must outlive the push() below.
    r.on_slot = [&](const NrDemodEvent &e) {
        if (!handed && e.slot.slot == target) {
            nr_demod_srs_start(r.d, &rec, 1);
            handed = true;
        }
    };
    r.push(n_slots * slot_len, &x);
    ASSERT_TRUE(handed);
    bool back = false;
    for (const auto &e : r.of_kind(NR_DEMOD_EV_SRS))
        back |= e.e.list.list == &rec && e.e.list.count == 1;
    // The event must return the very list that was handed in, as the results are written into the
    // caller's record.
    ASSERT_TRUE(back);
    EXPECT_EQ(rec.not_received, 0);
    EXPECT_EQ(rec.valid, 1);
    EXPECT_GT(rec.snr_db, 30.0f);
    EXPECT_NEAR(rec.timing_offset, 0.0f, 0.05f);
    // One common gain g: est = g h for every antenna, port and sample.
    const cf g = cf(est[0].re, est[0].im) / h[0][0];
    // Checked before g is used as a divisor. Taking g from a single sample means that its own
    // error is spread over all comparisons, which the wider limit of 0.02 allows for.
    ASSERT_GT(std::abs(g), 0.0);
    double err = 0;
    for (int a = 0; a < n_ant; a++)
        for (int p = 0; p < u.ports; p++)
            for (int k = 0; k < len; k++) {
                const CFloat e = est[(size_t)len * (p + u.ports * a) + (size_t)k];
                err = std::max(err, std::abs(cf(e.re, e.im) / g - h[(size_t)a][(size_t)p]));
            }
    EXPECT_LT(err, 0.02);
}
} // namespace
